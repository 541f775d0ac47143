// The app's dictionaries: the frame's own texts and every feature's, composed per language and
// handed to the lookup when this module loads. Whatever renders or calls t() imports it first.
import { registerDictionaries } from '../../i18n';
import { frameZh, type FrameKey } from './zh';
import { frameEn } from './en';
import { chatEn, chatZh } from '../../features/chat/i18n';
import { usageEn, usageZh } from '../../features/usage/i18n';
import { providersEn, providersZh } from '../../features/providers/i18n';
import { hermesEn, hermesZh } from '../../features/agents/hermes/i18n';
import { gitEn, gitZh } from '../../features/git/i18n';
import { dshEn, dshZh } from '../../features/agents/dsh/i18n';
import { piEn, piZh } from '../../features/agents/pi/i18n';
import { filesEn, filesZh } from '../../features/files/i18n';
import { browserEn, browserZh } from '../../features/browser/i18n';
import { kimiPluginsEn, kimiPluginsZh } from '../../features/agents/kimi/i18n';
import { depsEn, depsZh } from '../../features/deps/i18n';
import { terminalEn, terminalZh } from '../../features/terminal/i18n';
import { mcpEn, mcpZh } from '../../features/mcp/i18n';
import { hooksEn, hooksZh } from '../../features/hooks/i18n';
import { groupMembersEn, groupMembersZh } from '../../features/group_members/i18n';
import { groupChatEn, groupChatZh } from '../../features/group_chat/i18n';
import { bridgeEn, bridgeZh } from '../../features/bridge/i18n';
import { botsEn, botsZh } from '../../features/bots/i18n';
import { voiceEn, voiceZh } from '../../features/voice/i18n';
import { shareEn, shareZh } from '../../features/share/i18n';
import { schedulesEn, schedulesZh } from '../../features/schedules/i18n';
import { boardEn, boardZh } from '../../features/board/i18n';
import { pluginsEn, pluginsZh } from '../../features/plugins/i18n';
import { subagentsEn, subagentsZh } from '../../features/subagents/i18n';
import { skillsEn, skillsZh } from '../../features/skills/i18n';
import { memoryEn, memoryZh } from '../../features/memory/i18n';
import { importSessionsEn, importSessionsZh } from '../../features/import_sessions/i18n';
import { backendEn, backendZh } from '../../services/backend_i18n';

export type { FrameKey };

interface OwnTexts {
  zh: Readonly<Record<string, string>>;
  en: Readonly<Record<string, string>>;
}

/** Who brings which texts, in both languages; a key belongs to exactly one owner. */
export const TEXTS_BY_OWNER: Record<string, OwnTexts> = {
  frame: { zh: frameZh, en: frameEn },
  chat: { zh: chatZh, en: chatEn },
  usage: { zh: usageZh, en: usageEn },
  providers: { zh: providersZh, en: providersEn },
  hermes: { zh: hermesZh, en: hermesEn },
  git: { zh: gitZh, en: gitEn },
  dsh: { zh: dshZh, en: dshEn },
  pi: { zh: piZh, en: piEn },
  files: { zh: filesZh, en: filesEn },
  browser: { zh: browserZh, en: browserEn },
  kimi: { zh: kimiPluginsZh, en: kimiPluginsEn },
  deps: { zh: depsZh, en: depsEn },
  terminal: { zh: terminalZh, en: terminalEn },
  mcp: { zh: mcpZh, en: mcpEn },
  hooks: { zh: hooksZh, en: hooksEn },
  groupMembers: { zh: groupMembersZh, en: groupMembersEn },
  groupChat: { zh: groupChatZh, en: groupChatEn },
  bridge: { zh: bridgeZh, en: bridgeEn },
  bots: { zh: botsZh, en: botsEn },
  importSessions: { zh: importSessionsZh, en: importSessionsEn },
  voice: { zh: voiceZh, en: voiceEn },
  share: { zh: shareZh, en: shareEn },
  schedules: { zh: schedulesZh, en: schedulesEn },
  board: { zh: boardZh, en: boardEn },
  plugins: { zh: pluginsZh, en: pluginsEn },
  subagents: { zh: subagentsZh, en: subagentsEn },
  skills: { zh: skillsZh, en: skillsEn },
  memory: { zh: memoryZh, en: memoryEn },
  backend: { zh: backendZh, en: backendEn },
};

const compose = (lang: keyof OwnTexts): Record<string, string> => Object.assign({}, ...Object.values(TEXTS_BY_OWNER).map((p) => p[lang]));

export const zh = compose('zh');
export const en = compose('en');

registerDictionaries({ zh, en });
