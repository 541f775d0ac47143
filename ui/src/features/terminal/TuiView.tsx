// The terminal face of a task pane: the agent CLI's own interface for the task, attached
// when its terminal lives, started otherwise. One instance per task for the life of the
// page: parked off-screen while hidden, disposed only when the mode ends or fails.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { errorText, onTaskTui, subscribePrefix, terminalExitTopic, terminalStdoutTopic, type Unsubscribe } from '../../services/api';
import { toast } from '../../services/toasts';
import { useT } from '../../i18n/useT';
import { TermHost, type Size } from './emulator';
import { decodeOutput, encodeInput } from './codec';
import { onTerminalExit, onTerminalStdout, taskTuiAttach, taskTuiDetach, taskTuiStart, terminalResize, terminalWrite } from './api';
import { renameFromFirstMessage } from './rename';
import './terminal.css';

interface Instance {
  host: TermHost;
  taskId: number;
  terminalId: string;
  subs: Unsubscribe[];
  ready: boolean;
  exited: boolean;
  listeners: Set<() => void>;
  mounted: boolean;
}

const instances = new Map<number, Instance>();

/** Ends the cached instance of a task (its mode ended, or its start failed). */
export function disposeTuiInstance(taskId: number): void {
  const inst = instances.get(taskId);
  if (!inst) return;
  instances.delete(taskId);
  inst.subs.forEach((u) => u());
  inst.host.dispose();
  inst.listeners.forEach((l) => l());
}

/** The mode of the task ended: a hidden instance goes; a shown one keeps its exit overlay. */
export function tuiExited(taskId: number): void {
  const inst = instances.get(taskId);
  if (inst && !inst.mounted) disposeTuiInstance(taskId);
}

function changed(inst: Instance): void {
  inst.listeners.forEach((l) => l());
}

async function connect(inst: Instance, size: Size, onFail: (text: string) => void): Promise<void> {
  // A CLI started here may print before the start's answer names its terminal: what comes
  // for any terminal meanwhile is kept, and the new terminal's part is played once it is known.
  const early: { event: string; payload: unknown }[] = [];
  try {
    const attached = await taskTuiAttach(inst.taskId);
    let id: string;
    if (attached.alive && attached.terminalId) {
      id = attached.terminalId;
      void terminalResize(id, size.cols, size.rows).catch(() => {});
    } else {
      const stopEarly = subscribePrefix('terminal://', (event, payload) => early.push({ event, payload }));
      try {
        id = (await taskTuiStart(inst.taskId, size.cols, size.rows)).terminalId;
      } finally {
        stopEarly();
      }
    }
    if (inst.host.disposed) return;
    inst.terminalId = id;
    const output = (p: { data_base64: string }) => {
      inst.host.term.write(decodeOutput(p.data_base64));
      if (!inst.ready) {
        inst.ready = true;
        changed(inst);
      }
    };
    const exit = () => {
      inst.exited = true;
      changed(inst);
    };
    inst.subs.push(await onTerminalStdout(id, output));
    inst.subs.push(await onTerminalExit(id, exit));
    // Both subscriptions were made without giving the socket a turn, so nothing came between.
    for (const e of early) {
      if (e.event === terminalStdoutTopic(id)) output(e.payload as { data_base64: string });
      else if (e.event === terminalExitTopic(id)) exit();
    }
  } catch (e) {
    onFail(errorText(e));
  }
}

let watching = false;

function instanceFor(taskId: number): Instance {
  if (!watching) {
    watching = true;
    void onTaskTui((ev) => {
      if (ev.state === 'exited') {
        tuiExited(ev.taskId);
        void renameFromFirstMessage(ev.taskId);
      }
    }).catch(() => {
      watching = false;
    });
  }
  let inst = instances.get(taskId);
  if (!inst) {
    const host = new TermHost({ transparent: false });
    inst = { host, taskId, terminalId: '', subs: [], ready: false, exited: false, listeners: new Set(), mounted: false };
    const bound = inst;
    host.term.onData((d) => {
      if (bound.terminalId) void terminalWrite(bound.terminalId, encodeInput(d)).catch(() => {});
    });
    host.onResize((s) => {
      if (bound.terminalId) void terminalResize(bound.terminalId, s.cols, s.rows).catch(() => {});
    });
    instances.set(taskId, inst);
  }
  return inst;
}

export function TuiView({ taskId, onLeave }: { taskId: number; onLeave: () => void }): ReactNode {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const theme = useApp((s) => s.theme);
  const [generation, setGeneration] = useState(0);
  const [, redraw] = useState(0);
  const inst = instanceFor(taskId);
  const leave = useRef(onLeave);
  leave.current = onLeave;

  useEffect(() => {
    const current = instanceFor(taskId);
    const listener = () => redraw((n) => n + 1);
    current.listeners.add(listener);
    const fresh = !current.terminalId && current.subs.length === 0;
    current.mounted = true;
    if (!fresh && !current.exited) {
      // Shown again: the mode is active once more (a detach set it draining).
      void taskTuiAttach(taskId)
        .then((r) => {
          if (!r.alive) {
            current.exited = true;
            changed(current);
          }
        })
        .catch(() => {});
    }
    current.host.mount(box.current!, (size) => {
      if (!fresh) return;
      void connect(current, size, (text) => {
        toast.error(text);
        disposeTuiInstance(taskId);
        leave.current();
      });
    });
    return () => {
      current.listeners.delete(listener);
      current.mounted = false;
      if (!current.host.disposed) {
        current.host.park();
        // Hidden, switched away or closed while it holds the task: the mode drains.
        if (current.terminalId && !current.exited) void taskTuiDetach(taskId).catch(() => {});
      }
    };
  }, [taskId, generation]);

  useEffect(() => inst.host.refreshTheme(), [theme, inst]);

  const reenter = () => {
    disposeTuiInstance(taskId);
    setGeneration((g) => g + 1);
  };

  return (
    <div className="tui-view" data-testid="tui-view">
      <div className="term-box" ref={box} />
      {!inst.ready && !inst.exited ? <div className="tui-overlay" data-testid="tui-loading">{t('terminal.starting')}</div> : null}
      {inst.exited ? (
        <div className="tui-overlay tui-exited" data-testid="tui-exited">
          <strong>{t('terminal.exitedTitle')}</strong>
          <p>{t('terminal.exitedBody')}</p>
          <div className="tui-actions">
            <button className="btn" onClick={reenter}>
              {t('terminal.reenter')}
            </button>
            <button
              className="btn"
              onClick={() => {
                disposeTuiInstance(taskId);
                leave.current();
              }}
            >
              {t('terminal.backToChat')}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
