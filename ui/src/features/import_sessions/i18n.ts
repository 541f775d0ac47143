// Texts of the dialog that imports a workspace's outside sessions as tasks.
export const importSessionsZh = {
  'importSessions.open': '导入历史会话',
  'importSessions.title': '导入「{name}」的历史会话',
  'importSessions.family': '智能体',
  'importSessions.search': '搜索标题或内容…',
  'importSessions.loading': '正在读取会话…',
  'importSessions.loadFailed': '读取会话失败：{error}',
  'importSessions.empty': '没有找到该工作区的会话',
  'importSessions.imported.active': '已导入',
  'importSessions.imported.archived': '已导入（已归档）',
  'importSessions.import': '导入所选（{n}）',
  'importSessions.done': '已导入 {n} 个会话',
  'importSessions.none': '所选会话都已导入，没有新建任务',
  'importSessions.failed': '导入失败',
  'importSessions.untitled': '历史会话 {id}',
} as const;

export const importSessionsEn: Record<keyof typeof importSessionsZh, string> = {
  'importSessions.open': 'Import past sessions',
  'importSessions.title': 'Import past sessions of “{name}”',
  'importSessions.family': 'Agent',
  'importSessions.search': 'Search titles or contents…',
  'importSessions.loading': 'Reading sessions…',
  'importSessions.loadFailed': 'Could not read the sessions: {error}',
  'importSessions.empty': 'No sessions of this workspace were found',
  'importSessions.imported.active': 'Imported',
  'importSessions.imported.archived': 'Imported (archived)',
  'importSessions.import': 'Import selected ({n})',
  'importSessions.done': '{n} sessions imported',
  'importSessions.none': 'The selected sessions were already imported; no task was made',
  'importSessions.failed': 'Import failed',
  'importSessions.untitled': 'Session {id}',
};
