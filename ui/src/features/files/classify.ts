// How a file opens in an editor tab, decided by its name alone: the media kind (which view and
// which loader), the starting view mode of a text tab and the editor language.

export type MediaKind =
  | 'text'
  | 'image'
  | 'audio'
  | 'video'
  | 'docx'
  | 'sheet'
  | 'pptx'
  | 'pdf'
  | 'font'
  | 'archive'
  | 'sqlite'
  | 'parquet'
  | 'hex';

export type ViewMode = 'edit' | 'preview';

/** The text after the last "."; none for "name", ".env" or "name.". Lower case. */
export function extOf(name: string): string | null {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

export const baseName = (path: string): string => {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? path;
};

const MEDIA_ROWS: Array<[string[], MediaKind | 'unsupported']> = [
  [['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'avif', 'ico'], 'image'],
  [['mp3', 'wav', 'ogg', 'oga', 'flac', 'm4a', 'aac', 'opus', 'wma'], 'audio'],
  [['mp4', 'webm', 'mov', 'mkv', 'avi', 'm4v', 'ogv', 'wmv'], 'video'],
  [['docx'], 'docx'],
  [['xlsx', 'xls', 'xlsm'], 'sheet'],
  [['pptx'], 'pptx'],
  [['pdf'], 'pdf'],
  [['doc', 'ppt'], 'unsupported'],
  [['ttf', 'otf', 'woff', 'woff2'], 'font'],
  [['zip', 'jar', 'tar', 'gz', 'tgz'], 'archive'],
  [['7z', 'rar', 'bz2'], 'unsupported'],
  [['db', 'sqlite', 'sqlite3'], 'sqlite'],
  [['parquet'], 'parquet'],
  [['exe', 'dll', 'so', 'dylib', 'class', 'o', 'a', 'lib', 'obj', 'bin', 'dat', 'eot', 'tiff'], 'hex'],
];

/** The media kind, or 'unsupported' for the formats no view opens (old Office files, some archives). */
export function mediaKindOf(name: string): MediaKind | 'unsupported' {
  const ext = extOf(name);
  if (ext === null) return 'text';
  for (const [exts, kind] of MEDIA_ROWS) if (exts.includes(ext)) return kind;
  return 'text';
}

const PREVIEW_FIRST = new Set(['md', 'markdown', 'mmd', 'mermaid', 'csv', 'svg', 'ipynb', 'jsonl', 'ndjson']);

export function viewModeOf(name: string, kind: MediaKind): ViewMode {
  if (kind !== 'text') return 'edit';
  const ext = extOf(name);
  return ext !== null && PREVIEW_FIRST.has(ext) ? 'preview' : 'edit';
}

const BY_NAME: Record<string, string> = { dockerfile: 'dockerfile', makefile: 'makefile', rakefile: 'ruby' };
const BY_EXT: Record<string, string> = {};
const LANG_ROWS: Array<[string, string[]]> = [
  ['typescript', ['ts', 'tsx']],
  ['javascript', ['js', 'jsx', 'mjs', 'cjs']],
  ['json', ['json', 'ipynb', 'jsonl', 'ndjson']],
  ['markdown', ['md', 'markdown']],
  ['mermaid', ['mmd', 'mermaid']],
  ['rust', ['rs']],
  ['python', ['py']],
  ['go', ['go']],
  ['java', ['java']],
  ['c', ['c', 'h']],
  ['cpp', ['cpp', 'hpp', 'cc']],
  ['csharp', ['cs']],
  ['ruby', ['rb']],
  ['php', ['php']],
  ['swift', ['swift']],
  ['kotlin', ['kt']],
  ['scala', ['scala']],
  ['html', ['html', 'htm', 'vue', 'svelte']],
  ['xml', ['xml', 'svg']],
  ['css', ['css']],
  ['scss', ['scss', 'sass']],
  ['less', ['less']],
  ['yaml', ['yaml', 'yml']],
  ['ini', ['toml', 'ini']],
  ['shell', ['sh', 'bash', 'zsh', 'fish']],
  ['powershell', ['ps1']],
  ['sql', ['sql']],
  ['graphql', ['graphql', 'gql']],
];
for (const [lang, exts] of LANG_ROWS) for (const e of exts) BY_EXT[e] = lang;

export function languageOf(name: string, kind: MediaKind = 'text'): string {
  if (kind !== 'text') return 'plaintext';
  const byName = BY_NAME[name.toLowerCase()];
  if (byName) return byName;
  const ext = extOf(name);
  return (ext !== null && BY_EXT[ext]) || 'plaintext';
}

const IMAGE_MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  avif: 'image/avif',
  ico: 'image/x-icon',
};

/** The MIME type of an image when the backend answered none. */
export function imageMimeOf(name: string): string {
  const ext = extOf(name);
  return (ext !== null && IMAGE_MIME[ext]) || 'application/octet-stream';
}

/**
 * A tab's full path: the worktree when it is set, else the workspace folder, without trailing
 * separators, then "/" and the relative path without leading ones, all with "/".
 */
export function workspaceFullPath(rootFolder: string, relPath: string): string {
  const root = rootFolder.replace(/\\/g, '/').replace(/\/+$/, '');
  const rel = relPath.replace(/\\/g, '/').replace(/^\/+/, '');
  return `${root}/${rel}`;
}
