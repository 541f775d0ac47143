// One group chat in a pane: header with the roster, the transcript with live replies, the
// members' open prompts, the queue line and the composer with "@" mentions.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { inWindowLanguage, shownReplyText, shownToolOutput, shownToolResult } from '../../services/backendTexts';
import { useConfirm } from '../../services/confirm';
import { firstFamily } from '../../services/families';
import { mergeFetched, type GroupMessage, type GroupSegment } from '../../services/groupChats';
import { handleGroupTranscript } from '../../services/globalEvents';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { useWindowData } from '../../services/windowData';
import { PendingCard } from '../chat/Cards';
import { Composer, type MentionOption } from '../chat/Composer';
import { newSegmentId, textSegment, type ComposerSegment } from '../chat/segments';
import { DEFAULT_AVATAR, familyLabel, stripErrorPrefix } from '../group_members/model';
import { groupApi, type GroupChatView, type RosterEntry } from './api';
import { ManageDialog } from './ManageDialog';
import { canSendGroup, defaultTarget, EVERYONE, groupSendOf, mentionRuns, paletteItems, queueNames, windowStart } from './model';
import './groupChat.css';

const reason = (e: unknown) => stripErrorPrefix(errorText(e));
/** A reply taller than this offers a way back to its start. */
export const TALL_REPLY_PX = 420;

/** Whether the element is taller than `limit`, followed as it grows (a running reply does). */
function useTallerThan(ref: { current: HTMLElement | null }, limit: number): boolean {
  const [tall, setTall] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const check = () => setTall(el.getBoundingClientRect().height > limit);
    check();
    if (typeof ResizeObserver === 'undefined') return;
    const obs = new ResizeObserver(check);
    obs.observe(el);
    return () => obs.disconnect();
  }, [ref, limit]);
  return tall;
}
const EMPTY: GroupMessage[] = [];

function MentionText({ text, names }: { text: string; names: string[] }): ReactNode {
  const t = useT();
  return (
    <>
      {mentionRuns(text, names).map((r, i) =>
        r.mention ? (
          <span key={i} className="gc-chip">
            {r.text === `@${EVERYONE}` ? `@${t('groupChat.mentionAll')}` : r.text}
          </span>
        ) : (
          <span key={i}>{r.text}</span>
        ),
      )}
    </>
  );
}

function Segments({ segments, names, open }: { segments: GroupSegment[]; names: string[]; open: boolean }): ReactNode {
  const t = useT();
  const runs: Array<GroupSegment | GroupSegment[]> = [];
  for (const s of segments) {
    const last = runs[runs.length - 1];
    if (s.kind === 'tool' && Array.isArray(last)) last.push(s);
    else runs.push(s.kind === 'tool' ? [s] : s);
  }
  return (
    <>
      {runs.map((r, i) =>
        Array.isArray(r) ? (
          <details key={`${i}-${open}`} className="gc-tools" data-testid="gc-tools" open={open}>
            <summary>{t('groupChat.toolsCount', { n: r.length })}</summary>
            {r.map((tool, k) => (
              <div key={k} className={`gc-tool gc-tool-${tool.status}`}>
                <span className="gc-tool-name">{tool.name}</span> <span className="muted small">{tool.status}</span>
                {tool.result ? <pre className="gc-tool-result">{shownToolOutput(shownToolResult(tool.result), tool.isError === true)}</pre> : null}
              </div>
            ))}
          </details>
        ) : (
          <div key={i} className="gc-text">
            <MentionText text={r.note !== undefined ? `\n\n⚠️ ${inWindowLanguage(r.note)}` : shownReplyText(r.text ?? '')} names={names} />
          </div>
        ),
      )}
    </>
  );
}

function Record({ m, view, live, onStop, onResume }: { m: GroupMessage; view: GroupChatView; live: GroupSegment[] | undefined; onStop: (id: string) => void; onResume: (id: number) => void }): ReactNode {
  const t = useT();
  const [folded, setFolded] = useState(false);
  const [allOpen, setAllOpen] = useState(false);
  const box = useRef<HTMLDivElement | null>(null);
  const tall = useTallerThan(box, TALL_REPLY_PX);
  const names = view.members.map((r) => r.member.name);
  if (m.authorKind === 'system') {
    const target = m.mentions[0];
    const onRoster = target !== undefined && view.members.some((r) => r.member.id === target);
    return (
      <div className="gc-system" data-testid="gc-system">
        {inWindowLanguage(m.content)}
        {m.status === 'resumable' ? (
          <>
            {' '}
            <button className="btn small" disabled={!onRoster} onClick={() => onResume(m.id)}>
              {t('groupChat.resume')}
            </button>
            {!onRoster ? <span className="muted small">{t('groupChat.memberRemoved')}</span> : null}
          </>
        ) : null}
      </div>
    );
  }
  if (m.authorKind === 'user') {
    // Who a user's message went to is what it was sent with; an "@Name" typed into its text
    // reached nobody, so it stays text.
    return (
      <div className="gc-user" data-testid="gc-user">
        <div className="gc-bubble">
          <span>{m.content}</span>
          {m.mentions.length > 0 ? (
            <div className="gc-chips">
              {m.mentions.map((id) => (
                <span key={id} className="gc-chip">
                  @{id === EVERYONE ? t('groupChat.mentionAll') : view.members.find((r) => r.member.id === id)?.member.name ?? id}
                </span>
              ))}
            </div>
          ) : null}
        </div>
      </div>
    );
  }
  const who = view.members.find((r) => r.member.id === m.authorMemberId);
  const running = m.status === 'running';
  const segments = running ? live : m.segments ?? undefined;
  const foldable = !!m.thinking || (segments ?? []).some((x) => x.kind === 'tool');
  return (
    <div ref={box} className={`gc-member${m.status === 'interrupted' ? ' dim' : ''}`} data-testid="gc-member" data-member={m.authorMemberId ?? ''}>
      <div className="gc-member-head">
        <span className="gc-avatar">{who?.member.avatarEmoji || DEFAULT_AVATAR}</span>
        <button className="gc-name" onClick={() => setFolded(!folded)}>
          <b>{who?.member.name ?? m.authorMemberId}</b>
        </button>
        <span className="muted small">{who ? familyLabel(who.member.cliKind) : ''}</span>
        {running ? (
          <>
            <span className="gc-running">{t('groupChat.running')}</span>
            <button className="btn small" data-testid="gc-stop-member" onClick={() => onStop(m.authorMemberId ?? '')}>
              {t('groupChat.stopMember')}
            </button>
          </>
        ) : null}
        {foldable && !folded ? (
          <button className="btn small link" onClick={() => setAllOpen(!allOpen)}>
            {allOpen ? t('groupChat.collapseAll') : t('groupChat.expandAll')}
          </button>
        ) : null}
      </div>
      {folded ? null : m.thinking ? (
        <details key={String(allOpen)} className="gc-thinking" open={allOpen}>
          <summary>💭</summary>
          <pre>{m.thinking}</pre>
        </details>
      ) : null}
      {folded ? null : (
        <div className="gc-bubble">
          {segments && segments.length > 0 ? <Segments segments={segments} names={names} open={allOpen} /> : <MentionText text={shownReplyText(m.content)} names={names} />}
        </div>
      )}
      {tall && !folded ? (
        <button className="btn small link gc-to-start" data-testid="gc-scroll-to-start" onClick={() => box.current?.scrollIntoView({ block: 'start', behavior: 'smooth' })}>
          {t('groupChat.scrollToStart')}
        </button>
      ) : null}
    </div>
  );
}

function GroupComposer({ view, transcript, onSent }: { view: GroupChatView; transcript: GroupMessage[]; onSent: () => void }): ReactNode {
  const t = useT();
  const [segs, setSegs] = useState<ComposerSegment[]>(() => [textSegment('')]);
  const [rosterOpen, setRosterOpen] = useState(false);
  const inserter = useRef<((chips: ComposerSegment[]) => void) | null>(null);
  const target = defaultTarget(transcript, view.members);
  const hasChip = segs.some((s) => s.kind === 'mention');
  const mentions = (query: string): MentionOption[] =>
    paletteItems(query, view.members, t('groupChat.mentionAll')).map((c) =>
      c.kind === 'all' ? { memberId: null, name: t('groupChat.mentionAll'), hint: t('groupChat.mentionAllHint') } : { memberId: c.id, name: c.name },
    );
  const pickTarget = (r: RosterEntry) => {
    setRosterOpen(false);
    inserter.current?.([{ id: newSegmentId(), kind: 'mention', memberId: r.member.id, name: r.member.name }, textSegment(' ')]);
  };
  const send = async () => {
    const { content, mentions: ids, mentionAll } = groupSendOf(segs, target);
    setSegs([textSegment('')]);
    if (content === '') return;
    try {
      handleGroupTranscript(view.group.id, await groupApi.send(view.group.id, content, ids, mentionAll));
      // The round's queue is known only to the backend: read it once the round has started.
      onSent();
    } catch (e) {
      console.error('send_group_message failed:', e);
      toast.error(t('groupChat.sendFailed', { e: reason(e) }));
    }
  };
  return (
    <div className="gc-composer">
      {hasChip ? null : (
        <div className="gc-target-row">
          <button className="gc-target muted small" data-testid="gc-target" onClick={() => setRosterOpen(!rosterOpen)}>
            {target ? t('groupChat.sendTarget', { name: `${target.member.avatarEmoji || DEFAULT_AVATAR} ${target.member.name}` }) : t('groupChat.sendTargetNone')}
          </button>
          {rosterOpen ? (
            <div className="gc-palette" data-testid="gc-target-roster">
              {view.members.map((r) => (
                <button key={r.member.id} className="gc-palette-item" onMouseDown={(e) => (e.preventDefault(), pickTarget(r))}>
                  {r.member.avatarEmoji || DEFAULT_AVATAR} {r.member.name}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      )}
      <Composer
        segments={segs}
        onChange={setSegs}
        onSend={() => void send()}
        workspaceId={view.group.workspaceId}
        worktreePath={null}
        // The palette describes the built-in commands the way the default family does.
        cli={firstFamily()}
        taskId={null}
        placeholder={t('groupChat.composerPlaceholder')}
        dropId={`group-${view.group.id}`}
        sendDisabled={!canSendGroup(segs)}
        group={{ mentions, membersHead: t('groupChat.paletteMembers'), filesHead: t('groupChat.paletteFiles'), inserter }}
      />
    </div>
  );
}

export function GroupChatPane({ groupId }: { groupId: number }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const beta = useApp((s) => s.groupChatBeta);
  // The header names a chat by the title of the sidebar's list, "#" and the id while it is not listed.
  const listed = useApp((s) => Object.values(s.groupChatsByWs).some((list) => list.some((g) => (g as { id?: unknown }).id === groupId)));
  const [view, setView] = useState<GroupChatView | null>(null);
  const [manage, setManage] = useState(false);
  const transcript = useWindowData((d) => (d.groupTranscripts[groupId] as GroupMessage[] | undefined) ?? EMPTY);
  const status = useWindowData((d) => d.groupRuntime[groupId]);
  const live = useWindowData((d) => d.groupTurnSegments[groupId]);
  const pending = useWindowData((d) => d.groupPending[groupId]);
  const bottom = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [userWindow, setUserWindow] = useState(3);

  const reload = async () => {
    try {
      const v = await groupApi.get(groupId);
      setView(v);
      useWindowData.setState((d) => ({ groupRuntime: { ...d.groupRuntime, [groupId]: v.status } }));
    } catch (e) {
      toast.error(t('groupChat.loadFailed', { e: reason(e) }));
    }
  };
  useEffect(() => {
    if (!beta) return;
    void reload();
    groupApi.transcript(groupId).then(
      (list) => useWindowData.setState((d) => ({ groupTranscripts: { ...d.groupTranscripts, [groupId]: mergeFetched(d.groupTranscripts[groupId] as GroupMessage[] | undefined, list) } })),
      (e) => console.error('get_group_transcript failed:', e),
    );
    useWindowData.setState((d) => (d.groupUnread[groupId] ? { groupUnread: { ...d.groupUnread, [groupId]: false } } : d));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [groupId, beta]);
  const nearBottom = useRef(true);
  useEffect(() => {
    // Newer browsers answer scrollIntoView with a promise, which an effect must not return.
    if (nearBottom.current) void bottom.current?.scrollIntoView?.({ block: 'end' });
  }, [transcript.length, live]);

  // Earlier records come in five user messages at a time as the top comes near.
  useEffect(() => {
    const el = top.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const obs = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        const box = scroller.current;
        const before = box ? box.scrollHeight - box.scrollTop : 0;
        setUserWindow((n) => n + 5);
        requestAnimationFrame(() => {
          if (box) box.scrollTop = box.scrollHeight - before;
        });
      },
      { root: scroller.current, rootMargin: '600px 0px 0px 0px' },
    );
    obs.observe(el);
    return () => obs.disconnect();
  });
  if (!beta) return <div className="pane-placeholder">{t('groupChat.betaDisabled')}</div>;
  if (!view) return <div className="pane-placeholder" />;

  const stopCollab = async () => {
    const ok = await confirm({ title: t('groupChat.stopTitle'), description: t('groupChat.stopDesc', { title: view.group.title }), confirmText: t('groupChat.stopConfirm'), tone: 'danger' });
    if (!ok) return;
    try {
      await groupApi.stopCollab(groupId);
    } catch (e) {
      toast.error(t('groupChat.stopFailed', { e: reason(e) }));
    }
  };
  const stopMember = async (memberId: string) => {
    try {
      await groupApi.stopMember(groupId, memberId);
    } catch (e) {
      toast.error(t('groupChat.stopFailed', { e: reason(e) }));
    }
  };
  const resume = async (messageId: number) => {
    try {
      await groupApi.resumeTurn(groupId, messageId);
    } catch (e) {
      toast.error(t('groupChat.sendFailed', { e: reason(e) }));
    }
  };
  const queued = status?.queued ?? [];
  const start = windowStart(transcript, userWindow);
  const shown = transcript.slice(start);
  return (
    <div className="gc-pane" data-testid="group-chat-pane">
      <div className="gc-header">
        <b className="gc-title" data-testid="gc-title">
          {listed ? view.group.title : `#${groupId}`}
        </b>
        <div className="gc-roster">
          {view.members.map((r) => (
            <span key={r.member.id} className="gc-roster-chip">
              {r.member.avatarEmoji || DEFAULT_AVATAR} {r.member.name} <span className="muted">{familyLabel(r.member.cliKind)}</span>
            </span>
          ))}
        </div>
        <span className="spacer" />
        <button className="btn small" data-testid="gc-manage" onClick={() => setManage(true)}>
          {t('groupChat.manage')}
        </button>
        <button className="btn small" data-testid="gc-stop-collab" onClick={() => void stopCollab()}>
          {t('groupChat.stopCollab')}
        </button>
      </div>
      <div
        className="gc-scroll"
        ref={scroller}
        onScroll={(e) => {
          const el = e.currentTarget;
          nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 120;
        }}
      >
        <div className="gc-transcript" data-testid="gc-transcript">
          {start > 0 ? <div ref={top} className="gc-top" /> : null}
          {shown.map((m) => (
            <Record key={m.id} m={m} view={view} live={m.authorMemberId ? live?.[m.authorMemberId] : undefined} onStop={(id) => void stopMember(id)} onResume={(id) => void resume(id)} />
          ))}
          {view.members.map((r: RosterEntry) => {
            const p = pending?.[r.member.id];
            if (!p || r.hiddenTaskId === null) return null;
            return (
              <div key={r.member.id} className="gc-pending" data-testid="gc-pending">
                <div className="gc-member-head">
                  <span className="gc-avatar">{r.member.avatarEmoji || DEFAULT_AVATAR}</span>
                  <b>{r.member.name}</b>
                  <span className="muted small">{familyLabel(r.member.cliKind)}</span>
                </div>
                <PendingCard
                  taskId={r.hiddenTaskId}
                  p={{ requestId: p.requestId, type: p.kind === 'ask' ? 'question' : 'permission', toolName: p.kind === 'permission' ? p.toolName : 'AskUserQuestion', input: p.kind === 'permission' ? p.input : null, questions: p.kind === 'ask' ? p.questions : null, since: Date.now() }}
                />
              </div>
            );
          })}
          {queued.length > 0 ? (
            <div className="gc-queue muted small" data-testid="gc-queue">
              {t('groupChat.queueWaiting', { names: queueNames(queued, view.members) })}
            </div>
          ) : null}
          <div ref={bottom} />
        </div>
      </div>
      <GroupComposer view={view} transcript={transcript} onSent={() => void reload()} />
      {manage ? (
        <ManageDialog
          view={view}
          onClose={() => setManage(false)}
          onChanged={() => void reload()}
        />
      ) : null}
    </div>
  );
}
