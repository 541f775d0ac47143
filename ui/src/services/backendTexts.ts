// Texts the backend writes in Chinese (refusals, notes of a turn, install progress), shown in
// the window's language. The backend keeps its own texts (logs, stored notes and peers read
// them); the page swaps a known one for its English form when the window is in English.
import { currentLocale } from '../i18n';

type Entry = [RegExp, string];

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

function english(text: string): string | null {
  for (const [pattern, en] of ENGLISH) if (pattern.test(text)) return text.replace(pattern, en);
  return null;
}
