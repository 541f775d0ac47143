// The voice settings page: the wake word and its acknowledgement, the silence time-out, the
// synthesis voice with a preview, two switches, and the model rows with their downloads.
// Every change saves the whole record; a refused one puts the inputs back.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useWindowData } from '../../services/windowData';
import { useT } from '../../i18n/useT';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { inWindowLanguage } from '../../services/backendTexts';
import { voiceApi, type VoiceModelEntry, type VoiceSettings } from './api';
import { asProgress, inUse, LANG_FILTERS, MODEL_GROUPS, rowsOf, rowState, seconds, shownWakeAck, shownWakeWord, speakerOf, speed, storedWakeWord, type LangFilter } from './model';
import { currentLocale } from '../../i18n';
import './voice.css';

type T = ReturnType<typeof useT>;

function forgetEvents(id: string): void {
  useWindowData.setState((d) => {
    const next = { ...d.voiceModelEvents };
    delete next[id];
    return { voiceModelEvents: next };
  });
}

function Ring({ percent }: { percent: number | null }): ReactNode {
  const r = 8;
  const c = 2 * Math.PI * r;
  return (
    <svg className={`voice-ring${percent === null ? ' spinning' : ''}`} width="20" height="20" viewBox="0 0 20 20" role="progressbar" aria-valuenow={percent ?? undefined} aria-valuemin={0} aria-valuemax={100}>
      <circle cx="10" cy="10" r={r} className="voice-ring-track" />
      <circle cx="10" cy="10" r={r} className="voice-ring-bar" strokeDasharray={`${percent === null ? c / 4 : (c * percent) / 100} ${c}`} transform="rotate(-90 10 10)" />
    </svg>
  );
}

function ModelRow({ model, settings, t, onUse, reload }: { model: VoiceModelEntry; settings: VoiceSettings | null; t: T; onUse: (m: VoiceModelEntry) => void; reload: () => void }): ReactNode {
  const last = asProgress(useWindowData((d) => d.voiceModelEvents[model.id]));
  const state = rowState(model, last, settings);
  const run = (p: Promise<unknown>, after?: () => void) =>
    p.then(
      () => after?.(),
      (e) => toast.error(t('voice.actionFailed', { e: errorText(e) })),
    );
  const download = () => {
    forgetEvents(model.id);
    void run(voiceApi.download(model.id));
  };
  return (
    <div className="voice-model" data-testid={`voice-model-${model.id}`}>
      <div className="voice-model-text">
        <span className="voice-model-name">{inWindowLanguage(model.displayName)}</span>
        {inUse(settings, model.id) ? <span className="voice-badge">{t('voice.inUse')}</span> : null}
        <div className="voice-model-meta">
          {model.langs.join(' / ')} · {model.sizeMb} MB
        </div>
        {state.kind === 'failed' ? <div className="voice-error" data-testid={`voice-model-error-${model.id}`}>{inWindowLanguage(state.error)}</div> : null}
      </div>
      <div className="voice-model-actions">
        {state.kind === 'busy' ? (
          <>
            <Ring percent={state.percent} />
            {state.percent !== null ? <span className="voice-percent">{state.percent}%</span> : null}
            <button className="btn small" onClick={() => void run(voiceApi.cancel(model.id))} data-testid={`voice-cancel-${model.id}`}>
              {t('voice.cancel')}
            </button>
          </>
        ) : state.kind === 'failed' ? (
          <button className="btn small" onClick={download} data-testid={`voice-download-${model.id}`}>
            {t('voice.retry')}
          </button>
        ) : state.kind === 'unavailable' ? (
          <span className="voice-hint" data-testid={`voice-unavailable-${model.id}`}>{t('voice.notInThisBuild')}</span>
        ) : state.kind === 'download' ? (
          <button className="btn small" onClick={download} data-testid={`voice-download-${model.id}`}>
            {t('voice.download', { size: model.sizeMb })}
          </button>
        ) : !state.inUse ? (
          <>
            <button className="btn small" onClick={() => onUse(model)} data-testid={`voice-use-${model.id}`}>
              {t('voice.use')}
            </button>
            <button className="btn small" onClick={() => void run(voiceApi.deleteModel(model.id), reload)} data-testid={`voice-delete-${model.id}`}>
              {t('voice.delete')}
            </button>
          </>
        ) : null}
      </div>
    </div>
  );
}

export function VoicePage(): ReactNode {
  const t = useT();
  const [stored, setStored] = useState<VoiceSettings | null>(null);
  const [models, setModels] = useState<VoiceModelEntry[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [draft, setDraft] = useState<VoiceSettings | null>(null);
  const [speakerText, setSpeakerText] = useState('0');
  const [lang, setLang] = useState<LangFilter>('all');
  const storedRef = useRef<VoiceSettings | null>(null);

  const showStored = (s: VoiceSettings) => {
    storedRef.current = s;
    setStored(s);
    setDraft(s);
    setSpeakerText(String(s.ttsSpeakerId));
  };
  const reload = useCallback(() => {
    Promise.all([voiceApi.getSettings(), voiceApi.listModels()]).then(
      ([s, m]) => {
        setLoadError(null);
        showStored(s);
        setModels(m);
      },
      (e) => setLoadError(errorText(e)),
    );
  }, []);
  useEffect(reload, [reload]);

  // A finished download: its events are forgotten and the page read again.
  const events = useWindowData((d) => d.voiceModelEvents);
  useEffect(() => {
    const done = Object.values(events)
      .map(asProgress)
      .filter((p) => p?.phase === 'done');
    if (done.length === 0) return;
    for (const p of done) forgetEvents(p!.id);
    reload();
  }, [events, reload]);

  const save = async (change: Partial<VoiceSettings>) => {
    const base = storedRef.current;
    if (!base) return;
    const next = { ...base, ...change };
    if (JSON.stringify(next) === JSON.stringify(base)) return;
    try {
      await voiceApi.setSettings(next);
      setSaveError(null);
      showStored(next);
    } catch (e) {
      setSaveError(errorText(e));
      showStored(base);
    }
  };

  const unavailable = (
    <div className="voice-unavailable" role="status" data-testid="voice-unavailable">
      {t('voice.unavailable')}
    </div>
  );
  if (loadError !== null) {
    return (
      <div className="settings-page voice-page" data-testid="settings-page-voice">
        <h1>{t('settings.category.voice')}</h1>
        {unavailable}
        <div className="voice-error" data-testid="voice-load-error">{t('voice.loadFailed', { e: loadError })}</div>
      </div>
    );
  }
  if (!draft || !stored) {
    return <div className="settings-page voice-page" data-testid="settings-page-voice"><h1>{t('settings.category.voice')}</h1>
        {unavailable}</div>;
  }
  const preview = () =>
    voiceApi.speakText('tts-preview', t('voice.previewSentence', { wakeWord: shownWakeWord(draft.wakeWord, currentLocale()) })).then(
      () => undefined,
      (e) => toast.error(errorText(e)),
    );
  const setDraftField = <K extends keyof VoiceSettings>(k: K, v: VoiceSettings[K]) => setDraft((d) => (d ? { ...d, [k]: v } : d));

  return (
    <div className="settings-page voice-page" data-testid="settings-page-voice">
      <h1>{t('settings.category.voice')}</h1>
        {unavailable}
      {saveError !== null ? <div className="voice-error" data-testid="voice-save-error">{saveError}</div> : null}
      <div className="set-box">
        <label className="voice-field">
          <span className="voice-label">{t('voice.wakeWord')}</span>
          <input className="voice-input" value={shownWakeWord(draft.wakeWord, currentLocale())} data-testid="voice-wake-word" onChange={(e) => setDraftField('wakeWord', storedWakeWord(e.target.value, currentLocale()))} onBlur={() => void save({ wakeWord: draft.wakeWord })} />
          <span className="voice-hint">{t('voice.wakeWordHint')}</span>
        </label>
        <label className="voice-field">
          <span className="voice-label">{t('voice.wakeAck')}</span>
          <input className="voice-input" value={shownWakeAck(draft.wakeAckText, currentLocale())} placeholder={t('voice.wakeAckPlaceholder')} data-testid="voice-wake-ack" onChange={(e) => setDraftField('wakeAckText', e.target.value)} onBlur={() => void save({ wakeAckText: draft.wakeAckText })} />
        </label>
        <label className="voice-field">
          <span className="voice-label">{t('voice.silenceTimeout')}</span>
          <input
            type="range"
            min={500}
            max={5000}
            step={100}
            value={draft.silenceTimeoutMs}
            data-testid="voice-silence"
            onChange={(e) => setDraftField('silenceTimeoutMs', Number(e.target.value))}
            onPointerUp={() => void save({ silenceTimeoutMs: draft.silenceTimeoutMs })}
            onKeyUp={() => void save({ silenceTimeoutMs: draft.silenceTimeoutMs })}
          />
          <span className="voice-value" data-testid="voice-silence-value">{seconds(draft.silenceTimeoutMs)}</span>
        </label>
        {stored.ttsModelId ? (
          <>
            <label className="voice-field">
              <span className="voice-label">{t('voice.speaker')}</span>
              <input
                type="number"
                min={0}
                max={500}
                className="voice-input narrow"
                value={speakerText}
                data-testid="voice-speaker"
                onChange={(e) => setSpeakerText(e.target.value)}
                onBlur={() => {
                  const n = speakerOf(speakerText);
                  if (n === null) setSpeakerText(String(stored.ttsSpeakerId));
                  else void save({ ttsSpeakerId: n });
                }}
              />
            </label>
            <label className="voice-field">
              <span className="voice-label">{t('voice.speed')}</span>
              <input
                type="range"
                min={0.5}
                max={2}
                step={0.1}
                value={draft.ttsSpeed}
                data-testid="voice-speed"
                onChange={(e) => setDraftField('ttsSpeed', Number(e.target.value))}
                onPointerUp={() => void save({ ttsSpeed: draft.ttsSpeed })}
                onKeyUp={() => void save({ ttsSpeed: draft.ttsSpeed })}
              />
              <span className="voice-value">{speed(draft.ttsSpeed)}</span>
            </label>
          </>
        ) : null}
        <div className="voice-field">
          <button className="btn small" onClick={() => void preview()} data-testid="voice-preview">
            {t('voice.preview')}
          </button>
        </div>
        <label className="voice-field">
          <span className="voice-label">{t('voice.listenWhileSpeaking')}</span>
          <input type="checkbox" role="switch" checked={draft.listenWhileSpeaking} data-testid="voice-listen" aria-label={t('voice.listenWhileSpeaking')} onChange={(e) => void save({ listenWhileSpeaking: e.target.checked })} />
        </label>
        <label className="voice-field">
          <span className="voice-label">{t('voice.autoSpeakReplies')}</span>
          <input type="checkbox" role="switch" checked={draft.autoSpeakReplies} data-testid="voice-auto-speak" aria-label={t('voice.autoSpeakReplies')} onChange={(e) => void save({ autoSpeakReplies: e.target.checked })} />
        </label>
      </div>
      <div className="voice-filter" role="group" aria-label={t('voice.langFilter')}>
        <span className="voice-label">{t('voice.langFilter')}</span>
        {LANG_FILTERS.map((l) => (
          <button key={l} className={`voice-seg${l === lang ? ' on' : ''}`} aria-pressed={l === lang} onClick={() => setLang(l)} data-testid={`voice-lang-${l}`}>
            {t(`voice.lang.${l}`)}
          </button>
        ))}
      </div>
      {MODEL_GROUPS.map((kind) => (
        <div className="set-box" key={kind} data-testid={`voice-group-${kind}`}>
          <h2>{t(`voice.group.${kind}`)}</h2>
          {rowsOf(models, kind, lang).map((m) => (
            <ModelRow key={m.id} model={m} settings={stored} t={t} reload={reload} onUse={(x) => void save(x.kind === 'stt' ? { sttModelId: x.id } : { ttsModelId: x.id })} />
          ))}
        </div>
      ))}
    </div>
  );
}
