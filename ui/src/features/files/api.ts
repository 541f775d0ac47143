// The backend's workspace file and tree commands, as the editor tabs and the tree call them.
import { invoke } from '../../services/api';

export interface DirEntry {
  name: string;
  relPath: string;
  isDir: boolean;
  isIgnored: boolean;
}

export interface WsRef {
  wsId: number;
  relPath: string;
  worktreePath: string | null;
}

export const filesApi = {
  listWorkspaceDir: (wsId: number, relPath: string, worktreePath: string | null) =>
    invoke<DirEntry[]>('list_workspace_dir', { wsId, relPath, worktreePath }),
  workspaceAbsPath: (r: WsRef) => invoke<string>('workspace_abs_path', { ...r }),
  readText: (r: WsRef) => invoke<{ text: string; byteLen: number }>('read_text', { ...r }),
  readTextAbs: (absPath: string) => invoke<{ text: string; byteLen: number }>('read_text_abs', { absPath }),
  writeText: (r: WsRef, content: string) => invoke<null>('write_text', { ...r, content }),
  writeTextAbs: (absPath: string, content: string) => invoke<null>('write_text_abs', { absPath, content }),
  readFileBase64: (absPath: string) => invoke<{ mime: string; dataBase64: string; bytes: number }>('read_file_base64', { absPath }),
  previewSrc: (r: WsRef) => invoke<string>('preview_src', { ...r }),
  previewSrcAbs: (absPath: string) => invoke<string>('preview_src_abs', { absPath }),
  createFile: (r: WsRef) => invoke<null>('create_file', { ...r }),
  createDir: (r: WsRef) => invoke<null>('create_dir', { ...r }),
  renameFile: (r: WsRef, newName: string) => invoke<null>('rename_file', { ...r, newName }),
  deleteToTrash: (r: WsRef) => invoke<null>('delete_to_trash', { ...r }),
  openInExplorer: (r: WsRef) => invoke<null>('open_in_explorer', { ...r }),
  clipboardHasFiles: () => invoke<boolean>('clipboard_has_files'),
  clipboardReadFiles: () => invoke<{ paths: string[]; cut: boolean }>('clipboard_read_files'),
  clipboardWriteFiles: (paths: string[], cut: boolean) => invoke<null>('clipboard_write_files', { paths, cut }),
  pasteFilesInto: (wsId: number, targetRel: string, worktreePath: string | null) => invoke<string[]>('paste_files_into', { wsId, targetRel, worktreePath }),
};
