import { describe, it, expect } from 'vitest';
import { cliNotFound, inWindowLanguage, shownDiffText, shownQuestionRow, shownReplyText, shownTaskTitle, shownToolOutput, shownToolResult } from './backendTexts';
import { BACKEND_TEXTS } from './backend_i18n';

// Each known text with its variable parts filled in reads as its own English, whatever those
// parts hold: the variable parts are kept, no other known text takes it over, and a Chinese
// window shows it as the backend wrote it.
describe('every known backend text', () => {
  const fill = (template: string, part: (name: string) => string) => template.replace(/\{(\w+)\}/g, (_w, name: string) => part(name));
  const samples: [string, (name: string) => string][] = [
    ['plain parts', (name) => `${name}-7`],
    ['parts in Chinese with brackets', (name) => (/url$/i.test(name) ? `https://h.example/${name}` : `我的「${name}」(β)，二`)],
  ];
  const cases = BACKEND_TEXTS.flatMap(([key, zh, en]) => samples.map(([how, part]) => [`${key}, ${how}`, fill(zh, part), fill(en, part)] as const));
  it.each(cases)('%s', (_name, zh, en) => {
    expect(inWindowLanguage(zh, 'en')).toBe(en);
    expect(inWindowLanguage(zh, 'zh')).toBe(zh);
  });

  it('reads no Chinese text two ways', () => {
    const twice = BACKEND_TEXTS.filter((e, i) => BACKEND_TEXTS.findIndex((f) => f[1] === e[1]) !== i).map((e) => e[0]);
    expect(twice).toEqual([]);
  });
});

describe('backend texts in the window language', () => {
  it.each([
    ['已被你中断', 'Interrupted by you'],
    ['Pi 尚未支持 AI 生成提交消息', 'Pi cannot write AI commit messages yet'],
    [
      'opencode 回合超时(长时间无事件),已中止本回合',
      'The OpenCode turn timed out (no events for a long time) and was stopped'
    ],
    [
      '请先为 Pi 选择 TarnWheel「供应商设置」中的供应商和模型',
      'Choose a provider and model for Pi from TarnWheel\'s Model Providers first'
    ],
    [
      'Pi 选择的 TarnWheel 供应商「My (β) API」不存在，请重新选择',
      'The provider "My (β) API" chosen for Pi no longer exists; choose another'
    ],
    ['下载失败，HTTP 404 Not Found', 'Download failed, HTTP 404 Not Found'],
    ['语音任务失败: 设备\n忙', 'Voice task failed: 设备\n忙'],
    ['正在执行 pi update --self…', 'Running pi update --self…'],
    [
      'invalid input: 唤醒词无效：归一化后为空',
      'invalid input: The wake word is empty once normalised'
    ],
    ['invalid input: 未列入', 'invalid input: 未列入'],
    [
      'Kimi Code CLI 暂不支持应用内一键安装,请访问官网安装',
      'Kimi Code CLI cannot be installed from the app yet: install it as its official website describes'
    ],
    ['通用软件工程助手', 'General software engineering assistant'],
    ['invalid input: 内置子智能体不可删除', 'invalid input: Built-in sub-agents cannot be deleted'],
    [
      '未找到可执行文件 qodercli(已搜索:PATH, /h/.local/bin)。请确认已安装 Qoder CLI,或在 设置 → 常规 中指定 CLI 命令或路径。',
      'qodercli was not found (searched: PATH, /h/.local/bin). Make sure Qoder CLI is installed, or set its CLI command or path under Settings → General.',
    ],
    // A Codex turn that failed on a provider: the provider after Codex's reason, whatever its name
    // holds.
    [
      'stream disconnected before completion: high demand（模型供应商「New provider」，http://127.0.0.1:4000/v1）',
      'stream disconnected before completion: high demand (model provider "New provider", http://127.0.0.1:4000/v1)',
    ],
    [
      '已被你中断（模型供应商「我的「API」，二」，https://api.example.com）',
      'Interrupted by you (model provider "我的「API」，二", https://api.example.com)'
    ],
    [
      '连接模型供应商「New provider」（http://127.0.0.1:9/v1）失败：error sending request；重试 7 次、120 秒仍未连上，本轮已停止',
      'Could not connect to the model provider "New provider" (http://127.0.0.1:9/v1): error sending request; still not connected after 7 retries and 120 s, so this turn was stopped',
    ],
    [
      '连接 Codex 登录的模型服务失败；重试 3 次、60 秒仍未连上，本轮已停止',
      'Could not connect to the Codex login\'s model service; still not connected after 3 retries and 60 s, so this turn was stopped'
    ],
    [
      'invalid input: Codex 所选的模型供应商「Loopback」已停用，请在 设置 → 模型供应商 启用它，或在模型选择器重新选择模型。',
      'invalid input: The model provider "Loopback" chosen for Codex is turned off; turn it on under Settings → Model Providers, or choose a model again in the model picker.',
    ],
    // A reason that is itself a known text reads in English too.
    [
      'Kimi Code 未接受 mode=plan: Kimi Code 进程未启动;已结束当前进程,下次发送时按新设置启动',
      'Kimi Code did not accept mode=plan: The Kimi Code process has not started; the current process was ended, and the next send starts it with the new setting',
    ],
    [
      'Codex 进程意外退出（退出码 1），本轮对话已中断\nerror: unexpected argument',
      'Codex exited unexpectedly (exit code 1), so this turn was cut off\nerror: unexpected argument',
    ],
    ['读取 SHASUMS 失败: 30 秒未收到数据', 'Reading SHASUMS failed: no data for 30 s'],
    ['读取 node.exe 失败: 超过大小上限 (64 MiB)', 'Reading node.exe failed: larger than allowed (64 MiB)'],
    // The more specific of two texts that both fit.
    ['创建目录 /h/x 失败: denied', 'Creating the folder /h/x failed: denied'],
    ['创建 /h/x 失败: denied', 'Creating /h/x failed: denied'],
    // Codex's status before the relay's reason, then the provider the program adds.
    [
      "unexpected status 502 Bad Gateway: 连接上游失败: Couldn't connect to server, url: http://127.0.0.1:4/v1/responses（模型供应商「Loopback」，http://127.0.0.1:9/v1/chat/completions）",
      'unexpected status 502 Bad Gateway: Connecting to the upstream failed: Couldn\'t connect to server, url: http://127.0.0.1:4/v1/responses (model provider "Loopback", http://127.0.0.1:9/v1/chat/completions)',
    ],
    ['an English text stays', 'an English text stays'],
    ['未列入的中文文本', '未列入的中文文本'],
  ])('%s', (zh, en) => {
    expect(inWindowLanguage(zh, 'en')).toBe(en);
    expect(inWindowLanguage(zh, 'zh')).toBe(zh);
  });
});

describe('a CLI the backend did not find', () => {
  const text = (bin: string, searched: string, product: string) => `未找到可执行文件 ${bin}(已搜索:${searched})。请确认已安装 ${product},或在 设置 → 常规 中指定 CLI 命令或路径。`;
  it.each([
    ['the family’s own name, searched everywhere', text('kimi', 'PATH, /h/.local/bin, /h/.kimi-code/bin', 'Kimi Code'), { bin: 'kimi', searched: 'PATH, /h/.local/bin, /h/.kimi-code/bin', product: 'Kimi Code', configured: false }],
    ['a configured path, searched on PATH only', text('/opt/my (old) pi', 'PATH', 'Pi'), { bin: '/opt/my (old) pi', searched: 'PATH', product: 'Pi', configured: true }],
    ['no home folder: PATH and an empty rest', text('dsh', 'PATH, ', 'DeepSeek Harness'), { bin: 'dsh', searched: 'PATH, ', product: 'DeepSeek Harness', configured: false }],
  ])('%s', (_name, t, want) => {
    expect(cliNotFound(t)).toEqual(want);
  });
  it('is no other text', () => {
    expect(cliNotFound('not found: task 7')).toBeNull();
    expect(cliNotFound('未找到可执行文件 kimi')).toBeNull();
  });
});

describe('a forked task’s title', () => {
  it.each([
    ['Plan（分叉）', 'Plan (fork)'],
    ['Plan（分叉）（分叉）', 'Plan (fork) (fork)'],
    ['（分叉）', '(fork)'],
    ['分叉 in the middle（分叉）x', '分叉 in the middle（分叉）x'],
    ['Plan', 'Plan'],
  ])('%s', (stored, en) => {
    expect(shownTaskTitle(stored, 'en')).toBe(en);
    expect(shownTaskTitle(stored, 'zh')).toBe(stored);
  });
});

// What the group chat writes into a member's reply stays stored as written; an English window
// shows the marks in English wherever they stand in the program's own shape, and nothing else.
describe('the marks in a member\'s reply', () => {
  // 10000 characters, one of them outside the basic plane (two UTF-16 units, one character).
  const kept = 'x'.repeat(9997) + '字😀\n';
  it.each([
    ['a failed reply with the reason, itself a backend text', '(本轮回复失败：Claude Code 进程意外退出（退出码 1），本轮对话已中断\nfatal: boom)', "(this round's reply failed: Claude Code exited unexpectedly (exit code 1), so this turn was cut off\nfatal: boom)"],
    ['a failed reply with a reason of the CLI\'s own', '(本轮回复失败：rate limited (429))', "(this round's reply failed: rate limited (429))"],
    ['a reply with no text', '(本轮无正文输出)', '(no text this round)'],
    ['a send that failed without a reason', '(发送失败)', '(sending failed)'],
    ['a send refused with a backend text', '(发送失败：该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束)', '(sending failed: The task is held by terminal mode: go back to the terminal and end the session, or wait until it ends by itself once idle)'],
    ['a send refused with a reason of its own', '(发送失败：not found: 工作区 3)', '(sending failed: not found: 工作区 3)'],
    ['a stopped reply with nothing said', '(已停止)', '(stopped)'],
    ['a stopped reply in Chinese', '我看过了，改好了 @Bob\n\n(已停止)', '我看过了，改好了 @Bob\n\n(stopped)'],
    ['an interrupted reply of several paragraphs', '第一段\n\n第二段 (中断)\n\n(中断)', '第一段\n\n第二段 (中断)\n\n(interrupted)'],
    // The member's own words, however like a mark.
    ['a mark with no blank line before it', '服务(已停止)', '服务(已停止)'],
    ['a mark that does not end the reply', '(已停止)\n\n后面还有话', '(已停止)\n\n后面还有话'],
    ['a mark followed by more', '结果：\n\n(已停止) 了', '结果：\n\n(已停止) 了'],
    ['a failure quoted inside a reply', '日志写着 (本轮回复失败：timeout)', '日志写着 (本轮回复失败：timeout)'],
    ['a mark that never closes a reply, after a blank line', '好的\n\n(本轮无正文输出)', '好的\n\n(本轮无正文输出)'],
    ['a backend text that is no mark', '已被你中断', '已被你中断'],
  ])('%s', (_name, stored, en) => {
    expect(shownReplyText(stored, 'en')).toBe(en);
    expect(shownReplyText(stored, 'zh')).toBe(stored);
  });

  it.each([
    ['a tool stopped while running', '(已停止)', '(stopped)'],
    ['a tool cut off by the app quitting', '(中断)', '(interrupted)'],
    ['a result cut to its first 10000 characters', `${kept}…(截断)`, `${kept}… (truncated)`],
    // The tool's own output.
    ['a shorter result that ends like a cut', '输出…(截断)', '输出…(截断)'],
    ['a longer result that ends like a cut', `${kept}y…(截断)`, `${kept}y…(截断)`],
    ['a result that ends in a mark', 'exit 1\n(已停止)', 'exit 1\n(已停止)'],
    ['a reply mark that is no result mark', '(本轮无正文输出)', '(本轮无正文输出)'],
  ])('%s', (_name, stored, en) => {
    expect(shownToolResult(stored, 'en')).toBe(en);
    expect(shownToolResult(stored, 'zh')).toBe(stored);
  });
});

// A reloaded question row keeps what the history wrote; an English window shows the mark that
// stands for every answer in English, and the questions and answers as they are.
describe('the marks in a reloaded question', () => {
  it.each([
    ['one question never answered', 'AskUserQuestion\n选哪个颜色？ → (未答)', 'AskUserQuestion\n选哪个颜色？ → (unanswered)'],
    ['several never answered', 'AskUserQuestion\nColor? → (未答)\nSize? → (未答)', 'AskUserQuestion\nColor? → (unanswered)\nSize? → (unanswered)'],
    ['a question sent back to discuss', 'AskUserQuestion\nColor? → 讨论\n用 a → b 吗？ → 讨论', 'AskUserQuestion\nColor? → Discuss first\n用 a → b 吗？ → Discuss first'],
    ['a question with no text', 'AskUserQuestion\n → (未答)', 'AskUserQuestion\n → (unanswered)'],
    // The questions and answers, however like a mark.
    ['answers in Chinese', 'AskUserQuestion\nColor? → 红色\nSize? → 大', 'AskUserQuestion\nColor? → 红色\nSize? → 大'],
    ['an answer that reads like the mark, beside another', 'AskUserQuestion\nColor? → (未答)\nSize? → XL', 'AskUserQuestion\nColor? → (未答)\nSize? → XL'],
    ['an answer that reads like discussing, beside another', 'AskUserQuestion\nColor? → 讨论\nSize? → 讨论一下', 'AskUserQuestion\nColor? → 讨论\nSize? → 讨论一下'],
    ['a mark inside a question', 'AskUserQuestion\n写 → (未答) 可以吗？ → 可以', 'AskUserQuestion\n写 → (未答) 可以吗？ → 可以'],
    ['the two marks mixed', 'AskUserQuestion\nColor? → (未答)\nSize? → 讨论', 'AskUserQuestion\nColor? → (未答)\nSize? → 讨论'],
    ['a mark without its arrow', 'AskUserQuestion\nColor? (未答)', 'AskUserQuestion\nColor? (未答)'],
    ['a mark under another header', 'Question\nColor? → (未答)', 'Question\nColor? → (未答)'],
    ['a header alone', 'AskUserQuestion', 'AskUserQuestion'],
  ])('%s', (_name, stored, en) => {
    expect(shownQuestionRow(stored, 'en')).toBe(en);
    expect(shownQuestionRow(stored, 'zh')).toBe(stored);
  });
});

describe('a result the program wrote for a call', () => {
  it.each([
    ['a denied call', '用户拒绝', true, 'Denied by the user'],
    ['a call its agent went in the middle of', '智能体已退出，调用中断', true, 'Cut off: the agent exited'],
    ['the same words from a call that ran', '智能体已退出，调用中断', false, '智能体已退出，调用中断'],
    // The tool's own output.
    ['the same words from a call that ran', '用户拒绝', false, '用户拒绝'],
    ['a denial with the reason the user gave', '用户拒绝：太危险', true, '用户拒绝：太危险'],
    ['an error that holds the words', 'exit 1: 用户拒绝', true, 'exit 1: 用户拒绝'],
  ])('%s', (_name, stored, isError, en) => {
    expect(shownToolOutput(stored, isError, 'en')).toBe(en);
    expect(shownToolOutput(stored, isError, 'zh')).toBe(stored);
  });
});

describe('the notice after a review diff cut short', () => {
  const hunk = '@@ -0,0 +1,3 @@\n+一\n+二\n+三\n';
  it.each([
    ['a cut untracked file', `${hunk}\n(diff 已截断，超过 2097152 字符上限)\n`, `${hunk}\n(diff cut short: over the limit of 2097152 characters)\n`],
    ['a cut file whose last line kept is empty', '@@ -0,0 +1,1 @@\n+\n\n(diff 已截断，超过 10 字符上限)\n', '@@ -0,0 +1,1 @@\n+\n\n(diff cut short: over the limit of 10 characters)\n'],
    // The file's own lines, however like the notice.
    ['an added line that reads like it', `${hunk}+(diff 已截断，超过 10 字符上限)\n`, `${hunk}+(diff 已截断，超过 10 字符上限)\n`],
    ['an unchanged line that reads like it', '@@ -1,2 +1,2 @@\n-a\n+b\n \n (diff 已截断，超过 10 字符上限)\n', '@@ -1,2 +1,2 @@\n-a\n+b\n \n (diff 已截断，超过 10 字符上限)\n'],
    ['a notice that is not at the end', `${hunk}\n(diff 已截断，超过 10 字符上限)\n+四\n`, `${hunk}\n(diff 已截断，超过 10 字符上限)\n+四\n`],
    ['a notice with no number', `${hunk}\n(diff 已截断，超过 许多 字符上限)\n`, `${hunk}\n(diff 已截断，超过 许多 字符上限)\n`],
    ['a diff with no notice', hunk, hunk],
  ])('%s', (_name, stored, en) => {
    expect(shownDiffText(stored, 'en')).toBe(en);
    expect(shownDiffText(stored, 'zh')).toBe(stored);
  });
});
