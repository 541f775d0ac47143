import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act, cleanup } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import { useWindowData } from '../../services/windowData';
import '../../app/i18n';
import { setLocale } from '../../i18n';
import { VoicePage } from './VoicePage';
import { rowsOf, rowState, seconds, speakerOf, speed, type LangFilter } from './model';
import type { VoiceModelEntry, VoiceSettings } from './api';

const DEFAULTS: VoiceSettings = {
  wakeWord: '小码',
  silenceTimeoutMs: 1500,
  sttModelId: null,
  ttsModelId: null,
  ttsSpeakerId: 0,
  ttsSpeed: 1,
  listenWhileSpeaking: true,
  autoSpeakReplies: true,
  wakeAckText: '我在',
};
const model = (id: string, kind: VoiceModelEntry['kind'], langs: string[], installed = false, sizeMb = 100): VoiceModelEntry => ({ id, kind, displayName: id.toUpperCase(), langs, sizeMb, installed });
const MODELS: VoiceModelEntry[] = [
  model('silero-vad', 'vad', ['multi'], true, 2),
  model('sense-voice-small-int8', 'stt', ['zh', 'yue', 'en', 'ja', 'ko'], false, 240),
  model('whisper-base-int8', 'stt', ['multi'], false, 198),
  model('paraformer-zh-int8', 'stt', ['zh'], false, 240),
  model('kokoro-multi-lang-v1_1', 'tts', ['zh', 'en'], false, 360),
  model('melo-tts-zh_en', 'tts', ['zh', 'en'], true, 170),
];

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
  useToasts.setState({ toasts: [] });
  useApp.setState({ locale: 'zh' });
  useWindowData.setState({ voiceModelEvents: {} });
});

describe('voice model rows', () => {
  it('groups by kind and filters by language, the multilingual ones always kept', () => {
    const ids = (kind: 'stt' | 'tts', lang: LangFilter) => rowsOf(MODELS, kind, lang).map((m) => m.id);
    expect(ids('stt', 'all')).toEqual(['sense-voice-small-int8', 'whisper-base-int8', 'paraformer-zh-int8']);
    expect(ids('stt', 'ja')).toEqual(['sense-voice-small-int8', 'whisper-base-int8']);
    expect(ids('stt', 'zh')).toEqual(['sense-voice-small-int8', 'whisper-base-int8', 'paraformer-zh-int8']);
    expect(ids('tts', 'ko')).toEqual([]);
    expect(rowsOf(MODELS, 'vad', 'all')).toEqual([]);
  });

  it('takes each row state from its last event', () => {
    // Only the detector can be installed by this build; an archive model never offers a download.
    const m = { ...MODELS[0]!, installed: false };
    const archive = MODELS[1]!;
    const installed = MODELS[5]!;
    const cases: Array<[string, Parameters<typeof rowState>, ReturnType<typeof rowState>]> = [
      ['never downloaded', [m, undefined, DEFAULTS], { kind: 'download' }],
      ['an archive model', [archive, undefined, DEFAULTS], { kind: 'unavailable' }],
      ['an archive model after its refusal', [archive, { id: archive.id, phase: 'failed', error: '此版本未启用语音功能' }, DEFAULTS], { kind: 'unavailable' }],
      ['started, no length', [m, { id: m.id, phase: 'downloading' }, DEFAULTS], { kind: 'busy', percent: null }],
      ['with a percent', [m, { id: m.id, phase: 'downloading', percent: 42 }, DEFAULTS], { kind: 'busy', percent: 42 }],
      ['extracting', [m, { id: m.id, phase: 'extracting' }, DEFAULTS], { kind: 'busy', percent: null }],
      ['failed', [m, { id: m.id, phase: 'failed', error: '已取消' }, DEFAULTS], { kind: 'failed', error: '已取消' }],
      ['installed, not chosen', [installed, undefined, DEFAULTS], { kind: 'installed', inUse: false }],
      ['installed and chosen', [installed, undefined, { ...DEFAULTS, ttsModelId: installed.id }], { kind: 'installed', inUse: true }],
    ];
    for (const [name, args, want] of cases) expect([name, rowState(...args)]).toEqual([name, want]);
  });

  it('formats numbers as the page shows them', () => {
    expect([seconds(500), seconds(1500), seconds(5000)]).toEqual(['0.5s', '1.5s', '5.0s']);
    expect([speed(0.5), speed(1), speed(1.1)]).toEqual(['0.5x', '1.0x', '1.1x']);
    expect(['0', '500', '501', '-1', '1.5', ' 7 ', 'x'].map(speakerOf)).toEqual([0, 500, null, null, null, 7, null]);
  });
});

describe('voice settings page', () => {
  const open = async (settings: VoiceSettings = DEFAULTS, models = MODELS) => {
    bridge.answer('get_voice_settings', () => settings);
    bridge.answer('voice_list_models', () => models);
    render(<VoicePage />);
    await act(flush);
  };

  it('shows the stored values and the model rows', async () => {
    await open();
    expect((screen.getByTestId('voice-wake-word') as HTMLInputElement).value).toBe('小码');
    expect(screen.getByTestId('voice-silence-value').textContent).toBe('1.5s');
    expect(screen.getByTestId('voice-group-stt').textContent).toContain('识别模型（语音转文字）');
    expect(screen.getByTestId('voice-unavailable').textContent).toContain('此版本未启用语音功能');
    expect(screen.getByTestId('voice-unavailable-sense-voice-small-int8').textContent).toBe('此版本不可安装');
    expect(document.querySelector('[data-testid^="voice-download-"]')).toBeNull();
    expect(screen.getByTestId('voice-model-sense-voice-small-int8').textContent).toContain('zh / yue / en / ja / ko · 240 MB');
    expect(screen.queryByTestId('voice-model-silero-vad')).toBeNull();
    // No synthesis model chosen: no voice controls.
    expect(screen.queryByTestId('voice-speaker')).toBeNull();
    fireEvent.click(screen.getByTestId('voice-lang-ko'));
    expect(screen.queryByTestId('voice-model-paraformer-zh-int8')).toBeNull();
    expect(screen.getByTestId('voice-model-whisper-base-int8')).toBeTruthy();
  });

  it('reports a failed read', async () => {
    bridge.answer('get_voice_settings', () => {
      throw 'io error: disk gone';
    });
    bridge.answer('voice_list_models', () => MODELS);
    render(<VoicePage />);
    await act(flush);
    expect(screen.getByTestId('voice-load-error').textContent).toBe('读取语音设置失败：io error: disk gone');
  });

  it('shows the default acknowledgement in English in the English window; what the user types is stored as typed', async () => {
    setLocale('en');
    try {
      await open();
      bridge.answer('set_voice_settings', () => null);
      const input = screen.getByTestId('voice-wake-ack') as HTMLInputElement;
      expect(input.value).toBe("I'm here");
      fireEvent.blur(input);
      await act(flush);
      // Untouched, the stored default stays what it is.
      expect(bridge.called('set_voice_settings').every((c) => (c.args.value as { wakeAckText: string }).wakeAckText === '我在')).toBe(true);
      // Typed anew (emptied, then written), the shown text becomes the user's own.
      fireEvent.change(input, { target: { value: '' } });
      fireEvent.change(input, { target: { value: "I'm here" } });
      fireEvent.blur(input);
      await act(flush);
      expect(bridge.called('set_voice_settings').at(-1)!.args.value).toEqual({ ...DEFAULTS, wakeAckText: "I'm here" });
      expect(input.value).toBe("I'm here");
    } finally {
      setLocale('zh');
    }
    // The Chinese window shows the stored text itself.
    cleanup();
    await open();
    expect((screen.getByTestId('voice-wake-ack') as HTMLInputElement).value).toBe('我在');
  });

  it('shows the default wake word in Latin letters in the English window and stores it unchanged', async () => {
    setLocale('en');
    try {
      await open();
      bridge.answer('set_voice_settings', () => null);
      const input = screen.getByTestId('voice-wake-word') as HTMLInputElement;
      expect(input.value).toBe('Xiaoma');
      fireEvent.blur(input);
      await act(flush);
      expect(bridge.called('set_voice_settings')).toHaveLength(0);
      fireEvent.change(input, { target: { value: 'Hey Xiaoma' } });
      fireEvent.blur(input);
      await act(flush);
      expect(bridge.called('set_voice_settings').at(-1)!.args.value).toEqual({ ...DEFAULTS, wakeWord: 'Hey Xiaoma' });
      // Typed back to the shown default, the stored default is what is kept.
      fireEvent.change(input, { target: { value: 'Xiaoma' } });
      fireEvent.blur(input);
      await act(flush);
      expect(bridge.called('set_voice_settings').at(-1)!.args.value).toEqual(DEFAULTS);
    } finally {
      setLocale('zh');
    }
  });

  it('saves the whole record on blur and puts a refused value back', async () => {
    let saved: VoiceSettings = DEFAULTS;
    await open();
    bridge.answer('set_voice_settings', ({ value }: Record<string, unknown>) => {
      const v = value as VoiceSettings;
      if (v.wakeWord.trim() === '' || v.wakeWord === '!!') throw 'invalid input: 唤醒词无效：归一化后为空';
      saved = v;
      return null;
    });
    const input = screen.getByTestId('voice-wake-word') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '阿福' } });
    fireEvent.blur(input);
    await act(flush);
    expect(bridge.called('set_voice_settings').at(-1)!.args.value).toEqual({ ...DEFAULTS, wakeWord: '阿福' });
    expect(saved.wakeWord).toBe('阿福');

    fireEvent.change(input, { target: { value: '!!' } });
    fireEvent.blur(input);
    await act(flush);
    expect(screen.getByTestId('voice-save-error').textContent).toBe('invalid input: 唤醒词无效：归一化后为空');
    expect(input.value).toBe('阿福');

    // A switch saves at once, with every other field as stored.
    fireEvent.click(screen.getByTestId('voice-listen'));
    await act(flush);
    expect(bridge.called('set_voice_settings').at(-1)!.args.value).toEqual({ ...DEFAULTS, wakeWord: '阿福', listenWhileSpeaking: false });
    expect(screen.queryByTestId('voice-save-error')).toBeNull();
  });

  it('previews with the sentence of the window language and shows the refusal', async () => {
    await open({ ...DEFAULTS, ttsModelId: 'melo-tts-zh_en' });
    bridge.answer('voice_speak_text', () => {
      throw 'invalid input: 此版本未启用语音功能';
    });
    expect(screen.getByTestId('voice-speaker')).toBeTruthy();
    fireEvent.click(screen.getByTestId('voice-preview'));
    await act(flush);
    expect(bridge.called('voice_speak_text')[0]!.args).toEqual({ sourceKey: 'tts-preview', text: '你好，我是小码语音助手。' });
    expect(useToasts.getState().toasts.map((t) => t.title)).toContain('invalid input: 此版本未启用语音功能');
  });

  it('says in English too that voice is unavailable, with no download or retry even after a refusal', async () => {
    useApp.setState({ locale: 'en' });
    const id = 'whisper-base-int8';
    useWindowData.setState({ voiceModelEvents: { [id]: { id, phase: 'failed', error: '此版本未启用语音功能' } } });
    await open();
    expect(screen.getByTestId('voice-unavailable').textContent).toContain('Voice mode is not available in this build');
    expect(screen.getByTestId(`voice-unavailable-${id}`).textContent).toBe('Not installable in this build');
    expect(screen.queryByTestId(`voice-download-${id}`)).toBeNull();
    expect(screen.queryByTestId(`voice-model-error-${id}`)).toBeNull();
  });

  it('offers use and delete for an installed model not in use, neither for the one in use', async () => {
    await open({ ...DEFAULTS, ttsModelId: 'melo-tts-zh_en' }, MODELS.map((m) => (m.id === 'kokoro-multi-lang-v1_1' ? { ...m, installed: true } : m)));
    expect(screen.queryByTestId('voice-use-melo-tts-zh_en')).toBeNull();
    expect(screen.queryByTestId('voice-delete-melo-tts-zh_en')).toBeNull();
    expect(screen.getByTestId('voice-model-melo-tts-zh_en').textContent).toContain('使用中');
    bridge.answer('set_voice_settings', () => null);
    bridge.answer('voice_delete_model', () => null);
    fireEvent.click(screen.getByTestId('voice-use-kokoro-multi-lang-v1_1'));
    await act(flush);
    expect(bridge.called('set_voice_settings')[0]!.args.value).toEqual({ ...DEFAULTS, ttsModelId: 'kokoro-multi-lang-v1_1' });
    expect(screen.getByTestId('voice-model-kokoro-multi-lang-v1_1').textContent).toContain('使用中');
    expect(screen.getByTestId('voice-delete-melo-tts-zh_en')).toBeTruthy();
    const reads = bridge.called('voice_list_models').length;
    fireEvent.click(screen.getByTestId('voice-delete-melo-tts-zh_en'));
    await act(flush);
    expect(bridge.called('voice_delete_model')[0]!.args).toEqual({ id: 'melo-tts-zh_en' });
    expect(bridge.called('voice_list_models').length).toBe(reads + 1);
  });
});
