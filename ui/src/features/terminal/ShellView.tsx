// One shell of the panel: spawned once its view has a size, fed with keystrokes, ended
// when the view goes (also when it goes before the spawn has answered).
import { useEffect, useRef, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { fireAndForget, type Unsubscribe } from '../../services/api';
import { TermHost } from './emulator';
import { decodeOutput, encodeInput } from './codec';
import { onTerminalExit, onTerminalStdout, terminalKill, terminalResize, terminalSpawn, terminalWrite } from './api';
import { useTerminalTabs } from './store';

export function ShellView({
  wsId,
  cwd,
  onSpawned,
  onExit,
  shown = false,
  blink = true,
}: {
  wsId: number;
  cwd: string;
  onSpawned: (id: string, shellLabel: string) => void;
  onExit: () => void;
  /** The panel's visible shell: it takes the keyboard when the panel asks for it. */
  shown?: boolean;
  /**
   * Whether the cursor blinks. A shell nobody sees keeps still: a blinking cursor redraws
   * twice a second, which kept a window that looked idle busy.
   */
  blink?: boolean;
}): ReactNode {
  const box = useRef<HTMLDivElement>(null);
  const theme = useApp((s) => s.theme);
  const hostRef = useRef<TermHost | null>(null);
  const cb = useRef({ onSpawned, onExit });
  cb.current = { onSpawned, onExit };

  useEffect(() => {
    const host = new TermHost({ transparent: true });
    hostRef.current = host;
    let id: string | null = null;
    let gone = false;
    const subs: Unsubscribe[] = [];
    host.mount(box.current!, (size) => {
      terminalSpawn(wsId, cwd, size.cols, size.rows).then(
        async (info) => {
          if (gone) {
            fireAndForget('terminal_kill', terminalKill(info.id));
            return;
          }
          id = info.id;
          subs.push(await onTerminalStdout(info.id, (p) => host.term.write(decodeOutput(p.data_base64))));
          subs.push(await onTerminalExit(info.id, () => cb.current.onExit()));
          if (gone) subs.forEach((u) => u());
          cb.current.onSpawned(info.id, info.shell);
        },
        (e) => {
          console.error('terminal_spawn failed:', e);
          // A failed spawn is an exit with code -1: the tab closes.
          if (!gone) cb.current.onExit();
        },
      );
    });
    host.onResize((s) => {
      if (id) void terminalResize(id, s.cols, s.rows).catch(() => {});
    });
    const input = host.term.onData((d) => {
      if (id) void terminalWrite(id, encodeInput(d)).catch(() => {});
    });
    return () => {
      gone = true;
      input.dispose();
      subs.forEach((u) => u());
      if (id) void terminalKill(id).catch(() => {});
      host.dispose();
    };
  }, [wsId, cwd]);

  useEffect(() => hostRef.current?.refreshTheme(), [theme]);
  useEffect(() => {
    hostRef.current?.setBlink(blink);
  }, [blink]);
  const focusWanted = useTerminalTabs((x) => x.focusWanted);
  useEffect(() => {
    if (!shown || !focusWanted) return;
    hostRef.current?.focus();
    useTerminalTabs.setState({ focusWanted: false });
  }, [shown, focusWanted]);
  return <div className="term-box" ref={box} data-testid="terminal-view" />;
}
