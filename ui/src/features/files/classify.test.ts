import { describe, expect, it } from 'vitest';
import { extOf, mediaKindOf, viewModeOf, languageOf, imageMimeOf, workspaceFullPath, type MediaKind } from './classify';

describe('file classification by name', () => {
  it.each([
    ['a.TXT', 'txt'],
    ['archive.tar.gz', 'gz'],
    ['.env', null],
    ['Makefile', null],
    ['name.', null],
    ['.config.json', 'json'],
  ])('extension of %s is %s', (name, want) => {
    expect(extOf(name)).toBe(want);
  });

  const rows: Array<[string, MediaKind | 'unsupported', 'edit' | 'preview', string]> = [
    ['report.PDF', 'pdf', 'edit', 'plaintext'],
    ['.env', 'text', 'edit', 'plaintext'],
    ['Makefile', 'text', 'edit', 'makefile'],
    ['Dockerfile', 'text', 'edit', 'dockerfile'],
    ['Rakefile', 'text', 'edit', 'ruby'],
    ['README.md', 'text', 'preview', 'markdown'],
    ['index.html', 'text', 'edit', 'html'],
    ['logo.svg', 'text', 'preview', 'xml'],
    ['data.jsonl', 'text', 'preview', 'json'],
    ['flow.mmd', 'text', 'preview', 'mermaid'],
    ['main.rs', 'text', 'edit', 'rust'],
    ['app.tsx', 'text', 'edit', 'typescript'],
    ['x.ts', 'text', 'edit', 'typescript'],
    ['Cargo.toml', 'text', 'edit', 'ini'],
    ['photo.JPG', 'image', 'edit', 'plaintext'],
    ['song.flac', 'audio', 'edit', 'plaintext'],
    ['clip.mkv', 'video', 'edit', 'plaintext'],
    ['old.doc', 'unsupported', 'edit', 'plaintext'],
    ['slides.ppt', 'unsupported', 'edit', 'plaintext'],
    ['a.7z', 'unsupported', 'edit', 'plaintext'],
    ['book.xlsm', 'sheet', 'edit', 'plaintext'],
    ['deck.pptx', 'pptx', 'edit', 'plaintext'],
    ['font.woff2', 'font', 'edit', 'plaintext'],
    ['lib.jar', 'archive', 'edit', 'plaintext'],
    ['app.sqlite3', 'sqlite', 'edit', 'plaintext'],
    ['t.parquet', 'parquet', 'edit', 'plaintext'],
    ['scan.tiff', 'hex', 'edit', 'plaintext'],
    ['main.o', 'hex', 'edit', 'plaintext'],
  ];
  it.each(rows)('%s opens as %s in %s with %s', (name, kind, view, lang) => {
    expect(mediaKindOf(name)).toBe(kind);
    if (kind !== 'unsupported') {
      expect(viewModeOf(name, kind)).toBe(view);
      expect(languageOf(name, kind)).toBe(lang);
    }
  });

  it('image MIME fallbacks', () => {
    expect(imageMimeOf('a.ico')).toBe('image/x-icon');
    expect(imageMimeOf('a.JPEG')).toBe('image/jpeg');
    expect(imageMimeOf('a.tiff')).toBe('application/octet-stream');
  });

  it('full paths use forward slashes and one separator', () => {
    expect(workspaceFullPath('C:\\ws\\', '\\src\\a.rs')).toBe('C:/ws/src/a.rs');
    expect(workspaceFullPath('/home/u/ws//', 'src/a.rs')).toBe('/home/u/ws/src/a.rs');
  });
});
