// Texts of the editor tabs and the file tree.
export const filesZh = {
  'files.docUnsupported': 'doc unsupported: {name}',
  'files.modeEdit': '编辑',
  'files.modePreview': '预览',
  'files.save': '保存',
  'files.unsaved': '未保存',
  'files.takeDiskVersion': '使用磁盘上的版本',
  'files.previewUnavailable': '此类文件暂无内置预览',
  'files.openExternally': '在新窗口中打开',
  'files.treeRefresh': '刷新文件树',
  'files.treeEmpty': '空文件夹',
} as const;

export const filesEn: Record<keyof typeof filesZh, string> = {
  'files.docUnsupported': 'doc unsupported: {name}',
  'files.modeEdit': 'Edit',
  'files.modePreview': 'Preview',
  'files.save': 'Save',
  'files.unsaved': 'Unsaved',
  'files.takeDiskVersion': 'Use the version on disk',
  'files.previewUnavailable': 'No built-in preview for this kind of file',
  'files.openExternally': 'Open in a new window',
  'files.treeRefresh': 'Refresh the file tree',
  'files.treeEmpty': 'Empty folder',
};
