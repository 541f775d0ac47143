// The memory commands and the general file commands, as the memory page calls them.
import { invoke } from '../../services/api';
import type { MemoryFamily, MemoryFileEntry, MemoryLocation, MemoryScope } from './model';

export const memoryApi = {
  files: (workspaceId: number | null, cli: MemoryFamily, query: string | null) =>
    invoke<MemoryFileEntry[]>('list_memory_files', { workspaceId, cli, query }),
  slots: (workspaceId: number | null, cli: MemoryFamily) => invoke<MemoryLocation[]>('list_memory_slots', { workspaceId, cli }),
  createPrimary: (workspaceId: number | null, cli: MemoryFamily, scope: MemoryScope) =>
    invoke<MemoryFileEntry>('create_primary_memory', { workspaceId, cli, scope }),
  createTopic: (workspaceId: number, name: string, cli: MemoryFamily) => invoke<MemoryFileEntry>('create_memory_topic', { workspaceId, name, cli }),
  deleteTopic: (workspaceId: number, absPath: string, cli: MemoryFamily) => invoke<null>('delete_memory_topic', { workspaceId, absPath, cli }),
  read: (absPath: string) => invoke<{ text: string }>('read_text_abs', { absPath }),
  write: (absPath: string, content: string) => invoke<null>('write_text_abs', { absPath, content }),
};
