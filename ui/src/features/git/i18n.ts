// Texts of the git panel: branch-name checks, review pane and git actions.
export const gitZh = {
  'branch.empty': '分支名不能为空',
  'branch.whitespace': '分支名不能包含空白字符',
  'branch.invalidChars': '分支名包含非法字符（..、~、^、:、?、*、[）',
  'branch.startInvalid': '分支名不能以 - 或 / 开头',
  'branch.endInvalid': '分支名不能以 - 或 / 结尾',
  'branch.lockSuffix': '分支名不能以 .lock 结尾',
  'branch.exists': '该分支已存在',
  'branch.existsRemote': '该分支已存在（远程已有同名）',
  'review.baseMissing': '找不到默认分支（origin/HEAD、main 或 master），无法比较分支改动',
  'review.noChanges': '没有改动',
  'git.unknownBranch': '(unknown)',
} as const;

export const gitEn: Record<keyof typeof gitZh, string> = {
  'branch.empty': 'Branch name cannot be empty',
  'branch.whitespace': 'Branch name cannot contain whitespace',
  'branch.invalidChars': 'Branch name contains invalid characters (.., ~, ^, :, ?, *, [)',
  'branch.startInvalid': 'Branch name cannot start with - or /',
  'branch.endInvalid': 'Branch name cannot end with - or /',
  'branch.lockSuffix': 'Branch name cannot end with .lock',
  'branch.exists': 'Branch already exists',
  'branch.existsRemote': 'Branch already exists (a remote has the same name)',
  'review.baseMissing': 'No default branch (origin/HEAD, main or master) to compare the branch against',
  'review.noChanges': 'No changes',
  'git.unknownBranch': '(unknown)',
};
