import { useEffect, useState, type ComponentType, type ReactNode } from 'react';
import { useApp } from '../services/store';
import { useT } from '../i18n/useT';
import { api, errorText } from '../services/api';
import { toast } from '../services/toasts';
import { useConfirm } from '../services/confirm';
import { usePathPrompt } from '../services/pathPrompt';
import { THEMES, type SettingsCategory } from '../services/prefs';
import { CHAPTERS } from '../services/tour';
import { CliPathRow, EnvVarsEditor } from './GeneralRows';
import { allFamilies, familyIds, type Betas, type FrameFlag } from '../services/families';
import { chooseFolder, runArchiveSweep } from '../services/actions';
import { checkForUpdate } from '../services/updater';
import { relaunch, openerPlugin } from '../services/shellPlugins';
import { formatSize } from './format';
import { Icon } from '../services/icons';
import { UsagePage } from '../features/usage/UsagePage';
import { BridgePage } from '../features/bridge/BridgePage';
import { ProvidersPage } from '../features/providers/ProvidersPage';
import { DepsPage } from '../features/deps/DepsPage';
import { PluginsPage } from '../features/plugins/PluginsPage';
import { SubagentsPage } from '../features/subagents/SubagentsPage';
import { SkillsPage } from '../features/skills/SkillsPage';
import { MemoryPage } from '../features/memory/MemoryPage';
import { McpPage } from '../features/mcp/McpPage';
import { HooksPage } from '../features/hooks/HooksPage';
import { GroupMembersPage } from '../features/group_members/GroupMembersPage';
import { VoicePage } from '../features/voice/VoicePage';
import { ShareSettingsPage } from '../features/share/ShareSettingsPage';

/** One settings page: its category, where the navigation lists it, when it is shown, and the page. */
interface Entry {
  id: SettingsCategory;
  indented?: boolean;
  shown: (s: Betas) => boolean;
  /** A hidden page's category shows General instead; the others still show their page. */
  hiddenShowsGeneral?: boolean;
  Page: ComponentType;
}

const always = () => true;
const BridgeWithKeepAlive = () => <BridgePage keepAlive={<KeepAliveRow />} />;

/** The pages in the navigation's order; each family's own pages follow the dependencies page. */
export function settingsEntries(): Entry[] {
  const familyPages = allFamilies().flatMap((f) => f.settingsPages ?? []).map((p): Entry => ({ id: p.category, indented: true, shown: (s) => s[p.shownBy] === true, Page: p.Page }));
  return [
    { id: 'general', shown: always, Page: GeneralPage },
    { id: 'dependencies', shown: always, Page: DepsPage },
    ...familyPages,
    { id: 'modelProviders', shown: always, Page: ProvidersPage },
    { id: 'memory', shown: always, Page: MemoryPage },
    { id: 'plugins', shown: always, Page: PluginsPage },
    { id: 'skills', shown: always, Page: SkillsPage },
    { id: 'mcpServers', shown: always, Page: McpPage },
    { id: 'hooks', shown: always, Page: HooksPage },
    { id: 'subagents', shown: always, Page: SubagentsPage },
    { id: 'groupMembers', shown: (s) => s.groupChatBeta === true, hiddenShowsGeneral: true, Page: GroupMembersPage },
    { id: 'bridge', shown: always, Page: BridgeWithKeepAlive },
    { id: 'share', shown: always, Page: ShareSettingsPage },
    { id: 'voice', shown: (s) => s.voiceBeta === true, hiddenShowsGeneral: true, Page: VoicePage },
    { id: 'usage', shown: always, Page: UsagePage },
    { id: 'about', shown: always, Page: AboutPage },
  ];
}

/** The page a category shows: a hidden page's category falls back to General. */
export function pageFor(category: SettingsCategory | null, s: Betas): SettingsCategory | null {
  const entry = settingsEntries().find((e) => e.id === category);
  return entry?.hiddenShowsGeneral && !entry.shown(s) ? 'general' : category;
}

export function SettingsNav(): ReactNode {
  const t = useT();
  const s = useApp();
  const activeWs = (() => {
    const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
    const wsId = task?.workspace_id ?? s.paneDrafts[s.selectedPaneId]?.workspaceId ?? null;
    return s.workspaces.find((w) => w.id === wsId);
  })();
  const subShown = settingsEntries().some((e) => e.indented && e.shown(s));
  return (
    <nav className="settings-nav" data-testid="settings-nav">
      <div className="drag-strip drag-region" />
      <button className="nav-back" data-testid="settings-nav-back" onClick={() => s.leaveSettings()}>
        <Icon name="back" /> {t('settingsPane.back')}
      </button>
      {activeWs ? (
        <div className="nav-ws" title={activeWs.path}>
          {activeWs.name}
        </div>
      ) : null}
      {settingsEntries().filter((e) => e.shown(s) && (!e.indented || s.depsMenuExpanded)).map((e) => (
        <div key={e.id} className="nav-row">
          <button
            className={`nav-entry${e.indented ? ' indented' : ''}${pageFor(s.activeSettingsCategory, s) === e.id ? ' active' : ''}`}
            data-tour={`settings-tab-${e.id}`}
            data-testid={`settings-tab-${e.id}`}
            onClick={() => s.openSettings(e.id)}
          >
            {t(`settings.category.${e.id}`)}
          </button>
          {e.id === 'dependencies' && subShown ? (
            <button className="icon-btn" aria-label={t('settings.depsExpand')} title={t('settings.depsExpand')} onClick={() => s.set('depsMenuExpanded', !s.depsMenuExpanded)}>
              <Icon name={s.depsMenuExpanded ? 'chevronDown' : 'chevronRight'} />
            </button>
          ) : null}
        </div>
      ))}
    </nav>
  );
}

function Row({ label, description, children }: { label: string; description?: string; children: ReactNode }): ReactNode {
  return (
    <div className="set-row">
      <div className="set-text">
        <div className="set-label">{label}</div>
        {description ? <div className="set-desc">{description}</div> : null}
      </div>
      <div className="set-control">{children}</div>
    </div>
  );
}

function Switch({ checked, onChange, label, testId }: { checked: boolean; onChange: (v: boolean) => void; label: string; testId?: string }): ReactNode {
  return <input type="checkbox" role="switch" aria-label={label} data-testid={testId} checked={checked} onChange={(e) => onChange(e.target.checked)} />;
}

/** The beta switches: group chat, every experimental family's in the families' order, then voice. */
const experimentalSwitches = (): FrameFlag[] => ['groupChatBeta', ...allFamilies().flatMap((f) => (f.beta ? [f.beta] : [])), 'voiceBeta'];

function GeneralPage(): ReactNode {
  const t = useT();
  const s = useApp();
  const confirm = useConfirm();
  const prompt = usePathPrompt();
  const [dataDir, setDataDir] = useState<string | null>(null);
  const [readFailed, setReadFailed] = useState<string | null>(null);
  const [migrated, setMigrated] = useState<{ size: string; path: string } | null>(null);
  const [archive, setArchive] = useState<{ enabled: boolean; count: number; unit: string }>({ enabled: true, count: 7, unit: 'days' });

  useEffect(() => {
    api.bootstrap.getConfig().then(
      (c) => setDataDir(c.dataDir),
      (e) => {
        console.error('get_bootstrap_config failed:', e);
        setReadFailed(errorText(e));
      },
    );
    api.getAutoArchiveConfig().then(setArchive, (e) => console.error('get_auto_archive_config failed:', e));
  }, []);

  const saveArchive = async (next: typeof archive) => {
    setArchive(next);
    try {
      await api.setAutoArchiveConfig(next);
      await runArchiveSweep();
    } catch (e) {
      toast.error(t('settings.general.saveFailed'), errorText(e));
    }
  };

  const changeDataDir = async () => {
    const path = await chooseFolder(prompt, t('settings.dataDir.title'), dataDir ?? undefined);
    if (!path) return;
    if (!(await confirm({ title: t('settings.dataDir.title'), description: t('settings.dataDir.confirmText') }))) return;
    try {
      const r = await api.applyDataDirChange(path);
      setMigrated({ size: formatSize(r.migratedBytes), path: r.newPath });
      setTimeout(relaunch, 1500);
    } catch (e) {
      toast.error(t('settings.general.dataMigrateFailed', { e: errorText(e) }));
    }
  };

  const openDataDir = () => {
    if (!dataDir) return;
    openerPlugin.openPath(dataDir).catch((e) => toast.error(t('shell.openDirFailed'), errorText(e)));
  };

  const setBackendFlag = async (field: 'codeCheckpointsEnabled' | 'accountUsageEnabled', v: boolean) => {
    const prev = s[field];
    s.set(field, v);
    try {
      if (field === 'codeCheckpointsEnabled') await api.setCodeCheckpointsEnabled(v);
      else await api.setAccountUsageEnabled(v);
    } catch (e) {
      s.set(field, prev);
      toast.error(t('settings.general.saveFailed'), errorText(e));
    }
  };

  return (
    <div className="settings-page" data-testid="settings-page-general">
      {migrated ? (
        // No way out: the program restarts on its own a moment later.
        <div className="modal-backdrop">
          <div className="modal" role="dialog" aria-label={t('settings.reload.title')} data-testid="data-dir-migrated">
            <h2>{t('settings.reload.title')}</h2>
            <p>
              {t('settings.reload.description', { size: migrated.size })} <code className="path">{migrated.path}</code>
              {t('settings.reload.pathSuffix')}
            </p>
            <p className="set-desc">{t('settings.reload.reloading')}</p>
          </div>
        </div>
      ) : null}
      <h1>{t('settings.general.title')}</h1>
      <Row label={t('settings.general.language.label')} description={t('settings.general.language.description')}>
        <select data-testid="language-select" value={s.locale} onChange={(e) => s.setLocale(e.target.value as 'zh' | 'en')}>
          <option value="zh">中文</option>
          <option value="en">English</option>
        </select>
      </Row>
      <Row label={t('settings.general.theme.label')} description={t('settings.general.theme.description')}>
        <div className="theme-picker">
          <label className="inline-check" title={t('theme.followSystemDesc')}>
            <Switch checked={s.themeFollowSystem} onChange={(v) => s.setThemeFollowSystem(v)} label={t('theme.followSystem')} testId="theme-follow-system" />
            {t('theme.followSystem')}
          </label>
          {THEMES.map((id) => (
            <button key={id} className={`theme-swatch swatch-${id}${s.theme === id ? ' on' : ''}`} data-testid={`theme-${id}`} aria-pressed={s.theme === id} onClick={() => s.setTheme(id)}>
              {t(`theme.${id}`)}
            </button>
          ))}
        </div>
      </Row>
      <div className="set-row" data-testid="data-dir-row">
        <div className="set-text">
          <div className="set-label">{t('settings.dataDir.title')}</div>
          <div className="set-desc">{t('settings.dataDir.description')}</div>
          {readFailed !== null ? <div className="set-desc field-error">{t('settings.general.readFailed', { e: readFailed })}</div> : null}
        </div>
        <div className="set-control">
          <code className="path" data-testid="data-dir-path">{dataDir ?? '—'}</code>
          <button
            className="icon-btn"
            data-testid="data-dir-open"
            disabled={!dataDir}
            title={t('settings.dataDir.openAriaLabel')}
            aria-label={t('settings.dataDir.openAriaLabel')}
            onClick={openDataDir}
          >
            <Icon name="folderOpen" />
          </button>
          <button className="btn" data-testid="data-dir-change" onClick={() => void changeDataDir()}>
            {t('settings.dataDir.changeLabel')}
          </button>
        </div>
      </div>
      {familyIds().map((kind) => (
        <CliPathRow key={kind} kind={kind} />
      ))}
      <EnvVarsEditor />
      <Row label={t('settings.general.sound.label')} description={t('settings.general.sound.description')}>
        <Switch checked={s.soundEnabled} onChange={(v) => s.set('soundEnabled', v)} label={t('settings.general.sound.label')} />
      </Row>
      <Row label={t('settings.general.codeCheckpoints.label')} description={t('settings.general.codeCheckpoints.description')}>
        <Switch checked={s.codeCheckpointsEnabled} onChange={(v) => void setBackendFlag('codeCheckpointsEnabled', v)} label={t('settings.general.codeCheckpoints.label')} testId="code-checkpoints-switch" />
      </Row>
      <Row label={t('settings.general.accountUsage.label')} description={t('settings.general.accountUsage.description')}>
        <Switch checked={s.accountUsageEnabled} onChange={(v) => void setBackendFlag('accountUsageEnabled', v)} label={t('settings.general.accountUsage.label')} testId="account-usage-switch" />
      </Row>
      <Row label={t('settings.general.autoCompact.label')} description={t('settings.general.autoCompact.description')}>
        <Switch checked={s.autoCompactEnabled} onChange={(v) => s.set('autoCompactEnabled', v)} label={t('settings.general.autoCompact.label')} />
      </Row>
      <Row label={t('settings.general.autoArchive.label')} description={t('settings.general.autoArchive.description')}>
        <Switch checked={archive.enabled} onChange={(v) => void saveArchive({ ...archive, enabled: v })} label={t('settings.general.autoArchive.label')} />
        <input
          type="number"
          min={1}
          className="num"
          value={archive.count}
          onChange={(e) => {
            const n = Math.max(1, Math.floor(Number(e.target.value) || 1));
            void saveArchive({ ...archive, count: n });
          }}
        />
        <select value={archive.unit} onChange={(e) => void saveArchive({ ...archive, unit: e.target.value })}>
          <option value="hours">{t('settings.general.autoArchive.unitHours')}</option>
          <option value="days">{t('settings.general.autoArchive.unitDays')}</option>
          <option value="months">{t('settings.general.autoArchive.unitMonths')}</option>
        </select>
      </Row>
      <div className="set-box">
        <h2>{t('settings.general.tour.label')}</h2>
        <button className="btn" onClick={() => s.startTour({ mode: 'full' })}>
          {t('settings.general.tour.restart')}
        </button>
        <ul className="chapter-list">
          {CHAPTERS.map((c) => (
            <li key={c.id}>
              {s.tourProgress.completedChapters.includes(c.id) ? <Icon name="check" className="chapter-done" /> : null}
              {t(c.titleKey)}
              <button className="btn small" onClick={() => s.goToChapter(c.id)}>
                {t('settings.general.tour.replayChapter')}
              </button>
            </li>
          ))}
        </ul>
      </div>
      <div className="set-box">
        <h2>{t('settings.general.experimental.title')}</h2>
        <p className="set-desc">{t('settings.general.experimental.description')}</p>
        {experimentalSwitches().map((field) => (
          <Row key={field} label={t(`settings.general.${field}.label`)}>
            <Switch checked={s[field]} onChange={(v) => s.set(field, v)} label={t(`settings.general.${field}.label`)} />
          </Row>
        ))}
      </div>
    </div>
  );
}

// The maker's addresses; builds for another maker replace them here.
const MAKER_EMAIL = 'hello@tarnwheel.dev';
const RELEASES_URL = 'https://github.com/tarnwheel/tarnwheel/releases';

function AboutPage(): ReactNode {
  const t = useT();
  const s = useApp();
  const [sub, setSub] = useState<'terms' | 'privacy' | null>(null);
  const u = s.update;
  if (sub) {
    return (
      <div className="settings-page" data-testid="settings-page-about">
        <button className="nav-back" onClick={() => setSub(null)}>
          <Icon name="back" /> {t('common.back')}
        </button>
        <h1>{t(`settings.about.${sub}`)}</h1>
        <p>{t(sub === 'terms' ? 'settings.about.termsBody' : 'settings.about.privacyBody')}</p>
      </div>
    );
  }
  const status =
    u.status === 'downloading'
      ? t('settings.about.foundDownloading', { v: u.availableVersion ?? '', p: Math.round(u.downloadProgress * 100) })
      : u.status === 'ready'
        ? t('settings.about.readyVersion', { v: u.availableVersion ?? '' })
        : u.status === 'error'
          ? t('settings.about.checkFailed')
          : u.status === 'idle' && u.upToDate
            ? t('settings.about.upToDate', { v: s.appVersion })
            : t('settings.about.currentVersion', { v: s.appVersion });
  return (
    <div className="settings-page about" data-testid="settings-page-about">
      <span className="logo-mark big" />
      <h1 className="wordmark">TarnWheel</h1>
      <div>v{s.appVersion}</div>
      <p>{t('settings.about.tagline')}</p>
      <div className="set-box">
        <div>{status}</div>
        {u.status === 'downloading' ? <progress max={1} value={u.downloadProgress} /> : null}
        <button
          className="btn"
          disabled={u.status === 'checking'}
          onClick={() => {
            if (u.status === 'ready') useApp.setState((st) => ({ update: { ...st.update, dialogOpen: true } }));
            else void checkForUpdate(true);
          }}
        >
          {u.status === 'ready' ? t('settings.about.restartToUpdate') : u.status === 'error' ? t('common.retry') : t('settings.about.checkUpdate')}
        </button>
      </div>
      <button className="btn link" onClick={() => setSub('terms')}>
        {t('settings.about.terms')}
      </button>
      <button className="btn link" onClick={() => setSub('privacy')}>
        {t('settings.about.privacy')}
      </button>
      <div className="about-contact">
        <span>{t('settings.about.contact')}: </span>
        <button
          className="btn link"
          title={t('common.copy')}
          onClick={() =>
            navigator.clipboard.writeText(MAKER_EMAIL).then(
              () => toast.success(t('common.copied')),
              (e) => console.error('copy e-mail failed:', e),
            )
          }
        >
          {MAKER_EMAIL}
        </button>
      </div>
      <button
        className="btn link"
        onClick={() => openerPlugin.openUrl(RELEASES_URL).catch((e) => toast.error(t('settings.about.openLinkFailed'), errorText(e)))}
      >
        {t('settings.about.releases')}
      </button>
    </div>
  );
}

/**
 * The keep-alive switch of the mobile pairing page: keep the machine awake while the screen is
 * off and something remote (the relay, a bot) is active. The backend holds the setting.
 */
function KeepAliveRow(): ReactNode {
  const t = useT();
  const [on, setOn] = useState<boolean | null>(null);
  useEffect(() => {
    api.keepalive.getEnabled().then(
      (v) => setOn(!!v),
      (e) => console.error('keepalive_get_enabled failed:', e),
    );
  }, []);
  const change = async (v: boolean) => {
    const prev = on;
    setOn(v);
    try {
      await api.keepalive.setEnabled(v);
    } catch (e) {
      setOn(prev);
      toast.error(t('settings.general.saveFailed'), errorText(e));
    }
  };
  return (
    <Row label={t('settings.bridge.keepalive.label')} description={t('settings.bridge.keepalive.description')}>
      <Switch checked={!!on} onChange={(v) => void change(v)} label={t('settings.bridge.keepalive.label')} testId="keepalive-switch" />
    </Row>
  );
}

export function SettingsPage(): ReactNode {
  const t = useT();
  const s = useApp();
  const page = pageFor(s.activeSettingsCategory, s);
  const Page = settingsEntries().find((e) => e.id === page)?.Page;
  return <div className="settings-scroll">{Page ? <Page /> : <div className="settings-hint">{t('settingsPane.selectCategory')}</div>}</div>;
}
