// Texts the backend writes in Chinese (refusals, notes of a turn, install progress), shown in
// the window's language. The backend keeps its own texts (logs, stored notes and peers read
// them); the page swaps a known one for its English form when the window is in English.
import { currentLocale } from '../i18n';

type Entry = [RegExp, string];

// The executable lookup's refusal: the program looked for, the places searched, the product.
const CLI_NOT_FOUND = /^未找到可执行文件 ([\s\S]+?)\(已搜索:([\s\S]*)\)。请确认已安装 ([\s\S]+),或在 设置 → 常规 中指定 CLI 命令或路径。$/;

// Each pattern matches a whole text; `$1`… carry its variable parts over.
const ENGLISH: Entry[] = [
  [/^已被你中断$/, 'Interrupted by you'],
  [/^(Kimi Code|Hermes|Pi|DeepSeek Harness) 尚未支持 AI 生成提交消息$/, '$1 cannot write AI commit messages yet'],
  [/^尚未支持 AI 生成提交消息$/, 'AI commit messages are not supported for this agent yet'],
  [/^opencode 回合超时\(长时间无事件\),已中止本回合$/, 'The OpenCode turn timed out (no events for a long time) and was stopped'],
  [/^OpenCode 权限请求等待超时，已自动拒绝$/, 'The OpenCode permission request timed out and was denied'],
  [/^OpenCode 提问等待超时，已自动取消$/, 'The OpenCode question timed out and was cancelled'],
  [/^OpenCode 当前仍有一轮在运行$/, 'OpenCode is still running a turn'],
  [/^请先为 Pi 选择 TarnWheel「供应商设置」中的供应商和模型$/, "Choose a provider and model for Pi from TarnWheel's Model Providers first"],
  [/^Pi 选择的 TarnWheel 供应商「(.+)」不存在，请重新选择$/, 'The provider "$1" chosen for Pi no longer exists; choose another'],
  [/^此版本未启用语音功能$/, 'Voice is not enabled in this build'],
  [/^Paraformer 中文 \(int8\)$/, 'Paraformer Chinese (int8)'],
  [/^Kokoro 多语种$/, 'Kokoro multilingual'],
  [/^MeloTTS 中英混说$/, 'MeloTTS Chinese and English'],
  [/^语音模式正在启动$/, 'Voice mode is starting'],
  [/^语音任务失败: ([\s\S]*)$/, 'Voice task failed: $1'],
  [/^尚未选择 TTS 模型，请到 设置→语音 下载并选择$/, 'No speech model chosen yet: download and choose one under Settings → Voice'],
  [/^模型 (.+) 正在下载$/, 'Model $1 is downloading'],
  [/^未知模型$/, 'Unknown model'],
  [/^唤醒词无效：归一化后为空$/, 'The wake word is empty once normalised'],
  [/^静音超时须在 500~5000ms$/, 'The silence time-out must lie between 500 and 5000 ms'],
  [/^下载失败: ([\s\S]*)$/, 'Download failed: $1'],
  [/^下载失败，HTTP ([\s\S]*)$/, 'Download failed, HTTP $1'],
  [/^SHA256 校验失败：期望 (\S+)，实得 (\S+)$/, 'SHA-256 check failed: expected $1, got $2'],
  [/^已取消$/, 'Cancelled'],
  [/^解析下载地址…$/, 'Resolving the download address…'],
  [/^从 GitHub Releases 下载 (.+)…$/, 'Downloading $1 from GitHub Releases…'],
  [/^正在运行官方安装脚本…$/, 'Running the official install script…'],
  [/^正在执行 (.+)…$/, 'Running $1…'],
  [/^已检出 (.+)，安装成功$/, 'Checked out $1: installed'],
  [/^依赖 (.+) 正在安装或更新$/, 'Dependency $1 is being installed or updated'],
  [/^依赖 (.+) 在当前平台不支持一键安装$/, 'Dependency $1 has no one-click install on this platform'],
  [/^未找到已安装的 (.+),无法更新: ([\s\S]*)$/, 'No installed $1 was found, so it cannot be updated: $2'],
  [/^无安装脚本: (.+)$/, 'No install script for $1'],
  [/^发布列表没有 (.+) 的 sha256 校验和，已拒绝安装$/, 'The release lists no SHA-256 checksum for $1, so it was not installed'],
  [/^Kimi Code CLI 暂不支持应用内一键安装,请访问官网安装$/, 'Kimi Code CLI cannot be installed from the app yet: install it as its official website describes'],
  [/^Linux 请用系统的包管理器安装 git，例如在终端执行 sudo apt install git$/, "On Linux, install git with the system's package manager, for example sudo apt install git in a terminal"],
  [CLI_NOT_FOUND, '$1 was not found (searched: $2). Make sure $3 is installed, or set its CLI command or path under Settings → General.'],
  // Kimi Code's built-in sub-agents and its refusals to change them.
  [/^通用软件工程助手$/, 'General software engineering assistant'],
  [/^代码库探索专用$/, 'Explores the codebase'],
  [/^实现规划与架构设计$/, 'Implementation planning and architecture design'],
  [/^读写文件、执行命令、搜索代码并落地改动$/, 'Reads and writes files, runs commands, searches code and carries the changes out'],
  [/^只读搜索、阅读和总结仓库，不修改文件$/, 'Searches, reads and summarises the repository without changing any file'],
  [/^专注于方案设计，不提供 Shell 命令$/, 'Concentrates on designing the approach; offers no shell commands'],
  [/^内置子智能体不可编辑$/, 'Built-in sub-agents cannot be edited'],
  [/^内置子智能体不可删除$/, 'Built-in sub-agents cannot be deleted'],
  [
    /^Kimi Code 暂无自定义子代理机制\(仅内置 coder\/explore\/plan\);AGENTS\.md 是全局指令文件,不用于定义子代理$/,
    'Kimi Code has no custom sub-agents (only the built-in coder/explore/plan); AGENTS.md holds global instructions and defines no sub-agent',
  ],
];

/** `text` in the window's language: a known backend text in English for an English window. */
export function inWindowLanguage(text: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return text;
  const known = english(text);
  if (known !== null) return known;
  // The dispatcher puts the kind of a refusal before its text ("invalid input: …").
  const kind = /^([a-z][a-z ]*: )([\s\S]+)$/.exec(text);
  const rest = kind ? english(kind[2]!) : null;
  return rest !== null ? kind![1] + rest : text;
}

// A Codex turn that failed on a TarnWheel provider: Codex's own reason (English, or a text of
// ours), then the provider's name and address, which Codex does not name.
const CODEX_PROVIDER_SUFFIX = /^([\s\S]*)（模型供应商「([\s\S]+)」，([^（）]*)）$/;
// A Codex turn given up on after its provider never answered.
const CODEX_UNANSWERED =
    /^连接(?:模型供应商「([\s\S]+)」（([^（）]*)）| Codex 登录的模型服务)失败(?:：([\s\S]*?))?；重试 (\d+) 次、(\d+) 秒仍未连上，本轮已停止$/;

function english(text: string): string | null {
  for (const [pattern, en] of ENGLISH) if (pattern.test(text)) return text.replace(pattern, en);
  const suffixed = CODEX_PROVIDER_SUFFIX.exec(text);
  if (suffixed) {
    const [, reason, name, address] = suffixed as unknown as [string, string, string, string];
    return `${english(reason) ?? reason} (model provider "${name}", ${address})`;
  }
  const unanswered = CODEX_UNANSWERED.exec(text);
  if (unanswered) {
    const [, name, address, reason, retries, seconds] = unanswered;
    const service = name !== undefined ? `the model provider "${name}" (${address})` :
                                         'the Codex login\'s model service';
    const why = reason ? `: ${english(reason) ?? reason}` : '';
    return `Could not connect to ${service}${why}; still not connected after ${
        retries} retries and ${seconds} s, so this turn was stopped`;
  }
  return null;
}

/** An agent CLI the backend did not find, read from its refusal. */
export interface CliNotFound {
  /** The program or configured command looked for. */
  bin: string;
  /** The places searched, as the backend lists them. */
  searched: string;
  /** The agent family's product name. */
  product: string;
  /** The command or path set in Settings was looked for (only PATH is searched for one). */
  configured: boolean;
}

/** The refusal of a start whose agent CLI was not found; null for any other text. */
export function cliNotFound(text: string): CliNotFound | null {
  const m = CLI_NOT_FOUND.exec(text.trim());
  if (!m) return null;
  return { bin: m[1]!, searched: m[2]!, product: m[3]!, configured: m[2]!.trim() === 'PATH' };
}

// The mark the backend puts after the title of a forked task, once per fork.
const FORK_SUFFIX = /(?:（分叉）)+$/;

/** A task's title as the window shows it: the fork mark in the window's language. */
export function shownTaskTitle(title: string, locale: string = currentLocale()): string {
  if (locale !== 'en') return title;
  const m = FORK_SUFFIX.exec(title);
  if (!m) return title;
  const marks = ' (fork)'.repeat(m[0].length / '（分叉）'.length);
  return m.index === 0 ? marks.trimStart() : title.slice(0, m.index) + marks;
}
