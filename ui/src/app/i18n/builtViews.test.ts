// The texts the built views must show, by the key each is looked up with: every key exists in both
// languages, and where the product fixes the wording, the dictionary holds exactly that wording.
// Later views add their own group here when they land.
import { describe, it, expect } from 'vitest';
import { zh, en } from './index';
import { CHAPTERS } from '../../services/tour';
import { settingsEntries } from '../Settings';

/** key, Chinese text (null: any non-empty text), English text (null: any non-empty text). */
type Text = [string, string | null, string | null];

const COMMON: Text[] = [
  ['common.add', '添加', 'Add'],
  ['common.apply', '应用', 'Apply'],
  ['common.back', '返回', 'Back'],
  ['common.cancel', '取消', 'Cancel'],
  ['common.close', '关闭', 'Close'],
  ['common.confirm', '确认', 'Confirm'],
  ['common.copied', '已复制', 'Copied'],
  ['common.copy', '复制', 'Copy'],
  ['common.delete', '删除', 'Delete'],
  ['common.disable', '禁用', 'Disable'],
  ['common.done', '完成', 'Done'],
  ['common.edit', '编辑', 'Edit'],
  ['common.enable', '启用', 'Enable'],
  ['common.more', '更多', 'More'],
  ['common.new', '新建', 'New'],
  ['common.ok', '确定', 'OK'],
  ['common.open', '打开', 'Open'],
  ['common.paste', '粘贴', 'Paste'],
  ['common.refresh', '刷新', 'Refresh'],
  ['common.remove', '移除', 'Remove'],
  ['common.rename', '重命名', 'Rename'],
  ['common.reset', '重置', 'Reset'],
  ['common.retry', '重试', 'Retry'],
  ['common.save', '保存', 'Save'],
  ['common.search', '搜索', 'Search'],
];

// The window's frame: title bar, sidebar, panes, settings shell, tour, window-wide events.
const FRAME: Text[] = [
  ['task.defaultTitle', '新建任务', 'New Task'],
  ['systemNote.interrupted', '已被你中断', 'Interrupted by you'],
  ['shell.titlebarSettings', '设置', null],
  ['shell.openDirLabel', '打开所在目录', null],
  ['shell.openDirFailed', '打开目录失败', null],
  ['shell.terminalTitle', null, null],
  ['shell.terminalDisabledTitle', '请先选择一个工作区任务', null],
  ['shell.updateBadgeText', '更新 v{version}', null],
  ['shell.newTaskButtonText', '新建任务', null],
  ['shell.openWorkspace', '打开工作区', null],
  ['shell.pinned', '已置顶', null],
  ['shell.globalGroup', '全局', null],
  ['shell.tasksGroup', '工作区', null],
  ['shell.archiveGroup', '归档', null],
  ['shell.tasksSection', '任务', null],
  ['shell.removeWorkspaceTitle', '移除工作区', null],
  ['shell.removeWorkspaceDesc', '确定移除工作区「{name}」吗？该工作区下的所有任务记录将被删除（不影响磁盘历史文件）。', null],
  ['shell.dropFileHint', '拖放文件到此处查看 / 编辑', null],
  ['shell.uiCrashed', '界面崩溃了', null],
  ['shell.saveFailed', '保存失败', null],
  ['shell.deleteFileFailed', '删除失败：{msg}', null],
  ['shell.copyFileFailed', null, null],
  ['shell.cutFileFailed', null, null],
  ['shell.pasteFileFailed', null, null],
  ['workspaceReorder.saveFailed', '工作区排序保存失败，已恢复为服务器顺序', null],
  ['groupChat.newGroup', '新建群聊', null],
  ['selectorBar.goToDeps', '前往依赖管理', null],
  ['settingsPane.selectCategory', '选择左侧分类查看设置', null],
  ['menu.archiveFailed', '归档失败', null],
  ['panes.softCapWarn', '分栏较多（>{cap}），可能影响性能', null],
  ['tui.draftNeedWorkspace', '先选择工作区,才能进入终端', null],
  ['tui.draftCliUnsupported', null, null],
  ['tui.disabledRunning', '任务正在运行,结束后可进入终端', null],
  ['tui.disabledNoSession', '先在对话里发送一条消息,才能进入终端', null],
  ['theme.dark', '深色 · 玄墨', 'Dark · Ink'],
  ['theme.light', '浅色 · 宣纸', 'Light · Rice Paper'],
  ['theme.eyecare', '护眼 · 竹青', 'Eye-care · Bamboo'],
  ['theme.followSystemDesc', '开启后随系统深浅自动切换（护眼需手动选择）', null],
  ['time.secondsAgo', '{n}秒前', null],
  ['time.minutesAgo', '{n}分钟前', null],
  ['time.hoursAgo', '{n}小时前', null],
  ['time.daysAgo', '{n}天前', null],
  ['time.inSeconds', null, null],
  ['time.inMinutes', null, null],
  ['time.inHours', null, null],
  ['time.inDays', null, null],
  ['time.bubbleToday', '今天 {hm}', null],
  ['time.bubbleYesterday', '昨天 {hm}', null],
  ['time.bubbleMonthDay', '{m}月{d}日 {hm}', null],
  ['time.bucketToday', '今天', 'Today'],
  ['time.bucketYesterday', null, null],
  ['time.bucketThisWeek', null, null],
  ['time.bucketLastWeek', null, null],
  ['time.bucketThisMonth', null, null],
  ['time.bucketEarlier', null, null],
  ['events.followedTo', '已跟随到 ◫ {target}', null],
  ['events.followFailed', 'worktree 跟随失败：{error}', null],
  ['events.opFailed', '操作失败：{e}', null],
  ['files.openWithMissing', '文件不存在或已被移动：{path}', null],
  ['files.externalReadFailed', null, null],
  ['update.title', '发现新版本', null],
  ['update.description', '新版本 v{version} 已就绪，立即重启以完成更新？', null],
  ['onboarding.action.openExampleWorkspace', '打开示例工作区', null],
  ['onboarding.nav.skip', '跳过此步', null],
  ['onboarding.nav.skipTitle', null, null],
  ['onboarding.nav.exit', '退出引导', null],
  ['onboarding.nav.prev', '上一步', null],
  ['onboarding.nav.next', '下一步', null],
  ['onboarding.nav.done', '完成', null],
  ['onboarding.chapter.gettingStarted', '起步', null],
  ['onboarding.chapter.viewCode', '看代码', null],
  ['onboarding.chapter.advanced', '进阶选项', null],
  ['onboarding.chapter.git', 'Git', null],
  ['onboarding.chapter.settings', '设置', null],
  // The task menu of the sidebar and the chat, and the missing-worktree notice.
  ['menu.pin', null, null],
  ['menu.unpin', null, null],
  ['menu.archive', null, null],
  ['menu.unarchive', null, null],
  ['menu.markUnread', null, null],
  ['menu.delete', null, null],
  ['menu.deleteTitle', null, null],
  ['menu.deleteDesc', null, null],
  ['menu.deleteFailed', null, null],
  ['worktreeMissing.title', null, null],
  ['worktreeMissing.description', null, null],
  ['worktreeMissing.detach', null, null],
  ['worktreeMissing.archive', null, null],
  ['worktreeMissing.later', null, null],
];

const SETTINGS_LABELS: Record<string, [string, string]> = {
  general: ['常规', 'General'],
  dependencies: ['依赖管理', 'Dependencies'],
  dependenciesHermes: ['Hermes', 'Hermes'],
  dependenciesPi: ['Pi', 'Pi'],
  dependenciesDsh: ['DeepSeek Harness', 'DeepSeek Harness'],
  modelProviders: ['模型供应商', 'Model Providers'],
  memory: ['记忆', 'Memory'],
  plugins: ['插件', 'Plugins'],
  skills: ['技能', 'Skills'],
  mcpServers: ['MCP 服务器', 'MCP Servers'],
  hooks: ['钩子', 'Hooks'],
  subagents: ['子智能体', 'Sub-agents'],
  groupMembers: ['群成员', 'Group Members'],
  bridge: ['移动端配对', 'Mobile Pairing'],
  share: ['分享', 'Share'],
  voice: ['语音', 'Voice'],
  usage: ['使用统计', 'Usage'],
  about: ['关于', 'About'],
};

// The General and About pages: language, experimental switches, update box, and the rows that talk
// to the task configuration commands (CLI paths, environment, switches, data directory).
const SETTINGS: Text[] = [
  ['settings.general.language.description', '切换界面显示语言，立即生效。', null],
  ['settings.general.experimental.title', '实验功能', null],
  ['settings.general.experimental.description', '以下功能仍在测试中,默认关闭。开启后可能不稳定。', null],
  ['settings.general.groupChatBeta.label', '群聊', null],
  ['settings.general.hermesBeta.label', 'Hermes 支持', null],
  ['settings.general.piBeta.label', 'Pi 支持', null],
  ['settings.general.dshBeta.label', 'DeepSeek Harness 支持', null],
  ['settings.general.voiceBeta.label', '语音模式', null],
  ['settings.about.currentVersion', '当前版本 v{v}', null],
  ['settings.about.foundDownloading', '发现新版本 v{v} · 正在后台下载 {p}%', null],
  ['settings.about.readyVersion', '新版本 v{v} 已就绪', null],
  ['settings.about.upToDate', '✓ 已是最新版本 · 当前 v{v}', null],
  ['settings.about.checkFailed', '检查更新失败，请检查网络后重试', null],
  ['settings.cli.title', '{cliKind} CLI 命令', '{cliKind} CLI Command'],
  ['settings.cli.description', '填命令名(如 {code})即可经 PATH 自动发现绝对路径;留空则自动发现。也可填完整路径或用「选择文件」。', null],
  ['settings.cli.pickFile', '选择文件', 'Pick File'],
  ['settings.cli.resolved', '已解析', 'Resolved'],
  ['settings.cli.notFound', '未找到', 'Not found'],
  ['settings.cli.unresolvedPath', '（未解析到路径）', '(path not resolved)'],
  ['settings.cli.readStatusFailed', '读取 CLI 状态失败：{e}', 'Failed to read CLI status: {e}'],
  ['settings.cli.autoDiscovered', '已恢复自动发现', 'Restored auto-discovery'],
  ['settings.cli.saved', '已保存 CLI 设置', 'CLI setting saved'],
  ['settings.cli.saveFailed', '保存失败：{e}', 'Save failed: {e}'],
  ['settings.env.title', '环境变量', 'Environment Variables'],
  ['settings.env.description', '为所有任务（Claude / Codex / OpenCode）注入的环境变量；与内置变量重名时以内置为准。改动会在下一条消息时对运行中的任务生效。', null],
  ['settings.env.keyInvalid', '变量名需以字母或下划线开头，仅含字母、数字、下划线', 'Variable name must start with a letter or underscore and contain only letters, digits, and underscores'],
  ['settings.env.addLabel', '新增环境变量', 'Add Variable'],
  ['settings.env.saved', '已保存环境变量', 'Environment variables saved'],
  ['settings.env.saveFailed', '保存失败：{e}', 'Save failed: {e}'],
  ['settings.env.readFailed', '读取环境变量失败：{e}', 'Failed to read environment variables: {e}'],
  ['settings.general.codeCheckpoints.label', '回合代码快照', 'Turn Code Snapshots'],
  ['settings.general.codeCheckpoints.description', '每轮对话前自动给工作区代码拍快照，以便编辑历史消息时可一并回滚代码。需要系统已安装 git。', null],
  ['settings.general.accountUsage.label', '账号用量', 'Account Usage'],
  ['settings.general.accountUsage.description', '在侧边栏显示 Claude / Codex 账号用量徽标,并每 5 分钟在后台拉起 CLI 查询一次。关闭后徽标隐藏且不再查询。', null],
  ['settings.dataDir.title', '数据目录', 'Data Directory'],
  ['settings.dataDir.description', '数据库、会话记录、附件等所有应用数据的存放位置。修改后会自动迁移并重新加载应用。', 'Location for all application data including the database, session records, and attachments. Changes will trigger automatic migration and app reload.'],
  ['settings.dataDir.confirmText', '即将把数据迁移到新位置并重新加载应用，确认继续？', 'Data will be migrated to the new location and the app will reload. Continue?'],
  ['settings.dataDir.openAriaLabel', '在资源管理器中打开', 'Open in file explorer'],
  ['settings.dataDir.changeLabel', '修改…', 'Change…'],
  ['settings.general.readFailed', '读取设置失败：{e}', 'Failed to read settings: {e}'],
  ['settings.general.dataMigrateFailed', '数据目录迁移失败：{e}', 'Data directory migration failed: {e}'],
  ['settings.reload.title', '迁移完成', 'Migration Complete'],
  ['settings.reload.description', '已迁移 {size} 数据到', 'Migrated {size} of data to'],
  ['settings.reload.pathSuffix', '。', '.'],
  ['settings.reload.reloading', '应用即将重新加载……', 'App is reloading…'],
];

// The task chat: the permission and plan cards, the settings bar's selectors.
const CHAT: Text[] = [
  ['chat.perm.title', null, null],
  ['chat.perm.allow', null, null],
  ['chat.perm.deny', '拒绝', null],
  ['chat.perm.confirmDeny', '确认拒绝', null],
  ['chat.perm.denyReasonPlaceholder', null, null],
  ['chat.plan.title', null, null],
  ['chat.plan.approveAuto', '批准·自动接受编辑', null],
  ['chat.plan.approveStep', '批准·逐步确认', null],
  ['chat.plan.denyReplanning', '拒绝·继续规划', null],
  ['chat.settings.approval.readOnly', '只读', null],
  ['chat.settings.approval.auto', '自动', null],
  ['chat.settings.approval.fullAccess', '完全访问', null],
];

// The providers page: all 102 keys, with the wording the product fixes.
const PROVIDER_FIXED: Record<string, string> = {
  bothEndpointsEmpty: 'Anthropic / Chat Completions / Responses API 接口地址至少配置一个',
  contextWindowTitle: '上下文窗口;单位 K=1024、M=1024² token;留空用默认',
  authStyleAuthToken: 'ANTHROPIC_AUTH_TOKEN（Authorization: Bearer）',
  authStyleApiKey: 'ANTHROPIC_API_KEY（x-api-key）',
  oauthNote: 'OAuth 原生模型：仅管理模型清单与上下文窗口（凭据走 CLI 自身登录）',
  'proxy.schemeHint': '代理地址需以 http:// 或 https:// 开头',
  'oauth.cmdBlankHint': '登录/登出/状态命令均不能为空',
  'oauth.usage.codexRiskNote': '数据来自逆向接口,非官方支持,可能随时失效',
  'oauth.usage.globalDisabled': '账号用量已在「通用」设置中关闭',
  'codexCatalog.updated': '已更新:新增 {added} 个、移除 {removed} 个',
};
const PROVIDER_KEYS = `title description customProviders addProvider newProviderName selectProvider providerNameLabel enabled
disabled deleteProvider deleteConfirm deleteSuccess loadError loading saveError toggleError addError deleteError baseUrl
baseUrlHint chatCompletionsUrl chatCompletionsHint responsesApiUrl responsesApiHint bothEndpointsEmpty availableFor claudeCli
codexCli claudeAvailable claudeUnavailable codexAvailable codexUnavailable opencodeCli opencodeAvailable opencodeUnavailable
modelList modelIndex contextWindowPlaceholder contextWindowLabel contextWindowTitle contextWindowUnitLabel deleteModel addModel
modelMapping slotOpus slotSonnet slotHaiku mappingNone apiKeyPlaceholder apiKeyHide apiKeyShow authStyleLabel
authStyleAuthToken authStyleApiKey authStyleDescription nativeTag oauthNote proxy.title proxy.description proxy.modeSystem
proxy.modeCustom proxy.modeDirect proxy.urlAriaLabel proxy.schemeHint proxy.noProxyAriaLabel proxy.noProxyDescription
oauth.title oauth.description oauth.statusLoggedIn oauth.statusLoggedOut oauth.statusChecking oauth.loggingIn oauth.login
oauth.relogin oauth.logout oauth.cancel oauth.loginFailed oauth.logoutFailed oauth.cmdSectionTitle oauth.loginCmdAriaLabel
oauth.logoutCmdAriaLabel oauth.statusCmdAriaLabel oauth.cmdDescription oauth.cmdBlankHint oauth.usageCmdAriaLabel
oauth.usage.session oauth.usage.allModels oauth.usage.modelSpecific oauth.usage.windowHours oauth.usage.windowDays
oauth.usage.windowMonths oauth.usage.codexDisabled oauth.usage.codexEnable oauth.usage.codexRiskNote
oauth.usage.codexEnableFailed oauth.usage.globalDisabled oauth.cmdSaveFailed codexCatalog.refresh codexCatalog.refreshing
codexCatalog.upToDate codexCatalog.updated codexCatalog.refreshFailed`.split(/\s+/);
const PROVIDERS: Text[] = PROVIDER_KEYS.map((k): Text => [`settings.providers.${k}`, PROVIDER_FIXED[k] ?? null, null]);

// The DeepSeek Harness page, its feature panels and a dsh task's three selectors.
const DSH: Text[] = [
  ['dsh.title', 'DeepSeek Harness', 'DeepSeek Harness'],
  ['dsh.subtitle', '管理 dsh 插件与 Agent 预设。插件即 npm 包，安装后由 dsh 加载。', 'Manage dsh plugins and agent presets. Plugins are npm packages loaded by dsh.'],
  ['dsh.loading', '正在加载 DeepSeek Harness 状态…', 'Loading DeepSeek Harness status…'],
  ['dsh.loadFailed', '加载 DeepSeek Harness 状态失败：{e}', 'Failed to load DeepSeek Harness status: {e}'],
  ['dsh.actionFailed', '插件操作失败：{e}', 'Plugin operation failed: {e}'],
  ['dsh.tab.plugins', '插件', 'Plugins'],
  ['dsh.tab.presets', 'Agent 预设', 'Agent Presets'],
  ['dsh.status.installed', '已安装', 'Installed'],
  ['dsh.status.missing', '未安装', 'Not installed'],
  ['dsh.status.builtin', '内置', 'Built-in'],
  ['dsh.cliMissing', '请先在依赖管理中安装 DeepSeek Harness。', 'Install DeepSeek Harness in Dependencies first.'],
  ['dsh.goDependencies', '前往依赖管理', 'Go to Dependencies'],
  ['dsh.plugins.description', '已安装到 web profile 的 dsh 插件（npm 包）。', 'dsh plugins (npm packages) installed into the web profile.'],
  ['dsh.plugins.packagePlaceholder', 'npm 包名，如 @deepseek-ai/dsh-mcp-client', 'npm package, e.g. @deepseek-ai/dsh-mcp-client'],
  ['dsh.plugins.install', '安装', 'Install'],
  ['dsh.plugins.installing', '安装中…', 'Installing…'],
  ['dsh.plugins.remove', '移除', 'Remove'],
  ['dsh.plugins.confirmRemove', '确认移除该插件？', 'Remove this plugin?'],
  ['dsh.plugins.empty', '尚未安装任何插件。', 'No plugins installed yet.'],
  ['dsh.plugins.bundle', 'bundle', 'bundle'],
  [
    'dsh.presets.description',
    'Agent 预设决定会话的 persona、工具集与技能。预设创作在 dsh 侧（~/.dsh/.agent-presets），此处只读。',
    'Agent presets define the session persona, toolset and skills. Authoring happens on the dsh side (~/.dsh/.agent-presets); this page is read-only.',
  ],
  ['dsh.presets.system', '系统', 'System'],
  ['dsh.presets.user', '用户', 'User'],
  ['dsh.presets.empty', '未发现预设。', 'No presets found.'],
  ['dsh.feature.mcp', 'MCP', 'MCP'],
  ['dsh.feature.skills', '技能', 'Skills'],
  ['dsh.feature.memory', '记忆', 'Memory'],
  ['dsh.feature.managed', '由 DeepSeek Harness 内置管理', 'Managed by DeepSeek Harness'],
  ['dsh.feature.mcpGuide', 'MCP 服务器在 dsh 侧 cordis.patch.yml 配置；安装插件后此页仅作状态展示。', "MCP servers are configured in dsh's cordis.patch.yml; once the plugin is installed this page shows status only."],
  ['dsh.feature.skillsGuide', 'dsh 自动扫描项目根、~/.dsh 与 ~/.agents 下的 SKILL.md 技能。', 'dsh automatically scans SKILL.md skills in the project root, ~/.dsh and ~/.agents.'],
  ['dsh.feature.memoryGuide', 'dsh 通过 AGENTS.md 发现机制提供记忆（agent-instructions）。', 'dsh provides memory via AGENTS.md discovery (agent-instructions).'],
  ['dsh.feature.installMcp', '安装 @deepseek-ai/dsh-mcp-client', 'Install @deepseek-ai/dsh-mcp-client'],
  ['selectorBar.dsh.presetPlaceholder', '选择 Agent 预设', null],
  ['selectorBar.dsh.systemPresets', '系统预设', null],
  ['selectorBar.dsh.userPresets', '用户预设', null],
  ['selectorBar.dsh.noPresets', '无可用预设', null],
  ['selectorBar.dsh.followPreset', '跟随预设', null],
  ['selectorBar.dsh.modelSearch', '搜索 TarnWheel 供应商或模型…', null],
  ['selectorBar.dsh.providersLoading', '正在读取供应商设置…', null],
  ['selectorBar.dsh.providersFailed', '读取 TarnWheel 供应商失败', null],
  ['selectorBar.dsh.noProviders', '没有可用供应商，请先在设置中启用供应商并配置 API Key、接口地址和模型', null],
  ['selectorBar.dsh.perm.readOnly', null, null],
  ['selectorBar.dsh.perm.workspaceWrite', null, null],
  ['selectorBar.dsh.perm.fullAccess', null, null],
];

// The gate of the Pi feature views and the Pi view of the hooks page.
const PI_HOOKS: Text[] = [
  ['pi.gate.cliMissing', '需要先安装 Pi CLI。', null],
  ['pi.gate.goPackages', '前往 Pi Package', null],
  ['pi.section.mcp', null, null],
  ['pi.section.subagents', null, null],
  ['pi.hooks.title', null, null],
  ['pi.hooks.description', null, null],
  ['pi.hooks.field.command', 'Command', 'Command'],
  ['pi.hooks.field.timeout', 'Timeout (s)', 'Timeout (s)'],
  ['pi.hooks.field.async', 'Async', 'Async'],
  ['pi.hooks.field.if', 'If', 'If'],
];

// The dependencies page: the product fixes its Chinese wording.
const DEPS: Text[] = [
  ['deps.section.required', '必须依赖', null],
  ['deps.section.agents', 'AI CLI · 至少安装一个', null],
  ['deps.section.optional', '可选依赖', null],
  ['deps.recheck', '重新检测', null],
  ['deps.checking', '检测中…', null],
  ['deps.checkFailed', '检测失败', null],
  ['deps.loadFailed', '读取依赖失败：{e}', null],
  ['deps.source.app', '应用安装', null],
  ['deps.source.system', '系统安装', null],
  ['deps.source.notFound', '未安装', null],
  ['deps.installed', '已安装', null],
  ['deps.update', '更新', null],
  ['deps.install', '安装', null],
  ['deps.systemInstall', '触发系统安装', null],
  ['deps.qoderLogin', '如未登录,请到「设置 → 模型供应商」完成登录', null],
  ['deps.atLeastOne', '请至少安装一个:Claude / Codex / OpenCode / Kimi / Qoder / Hermes', null],
  ['deps.proxy.label', '下载代理', null],
  ['deps.proxy.system', '跟随系统', null],
  ['deps.proxy.custom', '自定义', null],
  ['deps.proxy.direct', '直连', null],
  ['deps.proxy.customUrl', '自定义代理地址', null],
  ['deps.proxy.saveFailed', '保存代理失败：{e}', null],
  ['deps.source.label', '安装来源', null],
  ['deps.source.official', '官方脚本', null],
  ['deps.source.githubDirect', 'GitHub 直连', null],
  ['deps.source.githubMirror', 'GitHub 加速', null],
  ['deps.source.customPrefix', '自定义镜像前缀', null],
  ['deps.source.saveFailed', '保存安装来源失败：{e}', null],
];

const VOICE: Text[] = [
  ['voice.loadFailed', '读取语音设置失败：{e}', null],
  ['voice.wakeWord', '唤醒词', null],
  ['voice.wakeWordHint', '同音字也能识别', null],
  ['voice.wakeAck', '唤醒应答语', null],
  ['voice.wakeAckPlaceholder', '留空关闭应答', null],
  ['voice.previewSentence', '你好，我是{wakeWord}语音助手。', "Hello, I'm the {wakeWord} voice assistant."],
  ['voice.listenWhileSpeaking', '播报时继续监听', null],
  ['voice.autoSpeakReplies', '语音模式自动朗读回复', null],
  ['voice.group.stt', '识别模型（语音转文字）', null],
  ['voice.group.tts', '合成模型（文字转语音）', null],
  ['voice.langFilter', '识别语言', null],
  ['voice.inUse', '使用中', null],
  ['voice.download', '下载（{size} MB）', null],
  ['voice.retry', '重试', null],
  ['voice.use', '设为使用', null],
];

const SHARE: Text[] = [
  ['share.settings.description', '自部署分享服务器时填写；两项留空即使用官方服务。', null],
  ['share.settings.serverUrl', '服务器地址', null],
  ['share.settings.serverUrlPlaceholder', '留空使用官方分享服务器', null],
  ['share.settings.accessKey', '访问密钥', null],
  ['share.settings.accessKeyPlaceholder', '留空使用内置密钥', null],
  ['share.settings.save', '保存', null],
  ['share.settings.saved', '已保存', null],
  ['share.manager.title', '已分享', null],
  ['share.manager.subtitle', '{active} 个有效 · {expired} 个已过期', null],
  ['share.manager.empty', '还没有分享过对话', null],
  ['share.manager.locked', '此分享已设置访问密码', null],
  ['share.manager.meta', '{ws} · {n} 条消息', null],
  ['share.manager.days', '剩 {n} 天', null],
  ['share.manager.hours', '剩 {n} 小时', null],
  ['share.manager.soon', '即将过期', null],
  ['share.manager.expired', '已过期', null],
  ['share.manager.copy', '复制', null],
  ['share.manager.open', '打开', null],
  ['share.manager.revoke', '撤销', null],
  ['share.manager.clear', '清除记录', null],
  ['share.manager.revokeTitle', '撤销这个分享？', null],
  ['share.manager.revokeBody', '撤销后链接立即失效，无法恢复。', null],
  ['share.manager.revoked', '已撤销', null],
  ['share.copied', '已复制', null],
  ['share.copyFailed', '复制失败', null],
  ['share.error.unauthorized', '访问密钥无效，请检查设置', null],
  ['share.error.rateLimited', '创建过于频繁，请稍后再试', null],
  ['share.error.network', '无法连接分享服务器', null],
  ['share.error.failed', '分享失败', null],
  ['share.bar.all', '全选', null],
  ['share.bar.count', '已选 {n} 条消息', null],
  ['share.bar.expiry', '有效期', null],
  ['share.bar.days', '{n} 天', null],
  ['share.bar.withTools', '包含工具', null],
  ['share.bar.withPassword', '密码保护', null],
  ['share.bar.create', '创建分享链接', null],
  ['share.bar.creating', '创建中…', null],
  ['share.bar.share', '分享', null],
  ['share.bar.pick', '选择此消息', null],
  ['share.done.title', '分享已创建', null],
  ['share.done.copyLink', '复制链接', null],
  ['share.done.password', '访问密码', null],
  ['share.done.copyPassword', '复制密码', null],
  ['share.done.meta', '已选 {n} 条消息 · 有效期至 {time} · 可在左下角「已分享」中随时撤销', null],
  ['share.done.locked', '🔒 已加密码', null],
];

// The schedules' popover and overview: the product's own wording where it fixes one.
const SCHEDULES: Text[] = [
  ['schedules.button', '定时执行', null],
  ['schedules.afterOnce', '后执行一次', null],
  ['schedules.repeat', '重复执行', null],
  ['schedules.pickTime', '请选择时间', null],
  ['schedules.badTime', '时间格式无效', null],
  ['schedules.timePassed', '时间已过去', null],
  ['schedules.invalidTime', '时间无效', null],
  ['schedules.prevMonth', '上个月', null],
  ['schedules.nextMonth', '下个月', null],
  ['schedules.nextFire', '下次触发', null],
  ['schedules.create', '创建定时', null],
  ['schedules.emptyComposer', '请先在输入框中填写要发送的内容', null],
  ['schedules.attached', '已挂定时 ({n})', null],
  ['schedules.next', '下次', null],
  ['schedules.cancel', '取消', null],
  ['schedules.overviewTitle', '定时总览 ({n})', null],
  ['schedules.none', '暂无定时任务', null],
  ['schedules.dur.days', '{n} 天', null],
  ['schedules.dur.hours', '{n} 小时', null],
  ['schedules.dur.minutes', '{n} 分钟', null],
  ['schedules.dur.seconds', '{n} 秒', null],
  ['schedules.label.after', '{duration}后一次', null],
  ['schedules.label.every', '每隔 {duration}', null],
  ['schedules.label.at', '{time} 一次', null],
  ['schedules.label.cron', 'Cron: {expr}', null],
];

const GROUPS: Record<string, Text[]> = {
  common: COMMON,
  frame: [
    ...FRAME,
    ...Object.entries(SETTINGS_LABELS).map(([id, [z, e]]): Text => [`settings.category.${id}`, z, e]),
    ...CHAPTERS.flatMap((c) => c.steps.flatMap((s): Text[] => [[`onboarding.step.${s.key}.title`, null, null], [`onboarding.step.${s.key}.body`, null, null]])),
  ],
  settings: SETTINGS,
  chat: CHAT,
  providers: PROVIDERS,
  dsh: DSH,
  piHooks: PI_HOOKS,
  deps: DEPS,
  voice: VOICE,
  share: SHARE,
  schedules: SCHEDULES,
};

const zhDict = zh as Record<string, string>;
const enDict = en as Record<string, string>;

describe('texts of the built views', () => {
  it('the providers page has its 102 keys', () => {
    expect(new Set(PROVIDER_KEYS).size).toBe(102);
  });

  for (const [group, texts] of Object.entries(GROUPS)) {
    it(`${group}: every key in both languages, with the fixed wording`, () => {
      const problems: string[] = [];
      for (const [key, wantZh, wantEn] of texts) {
        const z = zhDict[key];
        const e = enDict[key];
        if (!z) problems.push(`${key}: no zh text`);
        else if (wantZh !== null && z !== wantZh) problems.push(`${key}: zh is "${z}", want "${wantZh}"`);
        if (!e) problems.push(`${key}: no en text`);
        else if (wantEn !== null && e !== wantEn) problems.push(`${key}: en is "${e}", want "${wantEn}"`);
      }
      expect(problems).toEqual([]);
    });
  }

  it('every settings page of the navigation has its label', () => {
    expect(settingsEntries().map((e) => e.id).sort()).toEqual(Object.keys(SETTINGS_LABELS).sort());
  });

  it('the group lists hold no key twice', () => {
    const all = Object.values(GROUPS).flatMap((texts) => texts.map(([k]) => k));
    expect(all.filter((k, i) => all.indexOf(k) !== i)).toEqual([]);
  });
});
