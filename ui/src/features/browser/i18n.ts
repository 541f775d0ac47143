// Texts of the in-app browser tabs.
export const browserZh = {
  'browser.newTab': '新建浏览器标签页',
  'browser.newTabTitle': '新标签页',
  'browser.address': '地址',
  'browser.back': '后退',
  'browser.forward': '前进',
  'browser.reload': '刷新',
  'browser.stop': '停止',
  'browser.pick': '选取页面元素',
  'browser.pickOn': '点击页面中的元素以附加到输入框（Esc 取消）',
  'browser.devtools': '开发者工具',
  'browser.unavailable': '浏览器标签页需要桌面窗口，当前无法显示网页。',
  'browser.picked': '已将 <{tag}> 附加到输入框',
  'browser.openRefused': '已拒绝打开：{url}',
} as const;

export const browserEn: Record<keyof typeof browserZh, string> = {
  'browser.newTab': 'New browser tab',
  'browser.newTabTitle': 'New tab',
  'browser.address': 'Address',
  'browser.back': 'Back',
  'browser.forward': 'Forward',
  'browser.reload': 'Reload',
  'browser.stop': 'Stop',
  'browser.pick': 'Pick a page element',
  'browser.pickOn': 'Click an element of the page to attach it to the message box (Esc cancels)',
  'browser.devtools': 'Developer tools',
  'browser.unavailable': 'Browser tabs need the desktop window; web pages cannot be shown here.',
  'browser.picked': 'Attached <{tag}> to the message box',
  'browser.openRefused': 'Refused to open: {url}',
};
