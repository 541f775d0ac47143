// The voice commands, as the voice settings page calls them.
import { invoke } from '../../services/api';

export interface VoiceSettings {
  wakeWord: string;
  silenceTimeoutMs: number;
  sttModelId: string | null;
  ttsModelId: string | null;
  ttsSpeakerId: number;
  ttsSpeed: number;
  listenWhileSpeaking: boolean;
  autoSpeakReplies: boolean;
  wakeAckText: string;
}
export type VoiceModelKind = 'vad' | 'stt' | 'tts';
export interface VoiceModelEntry {
  id: string;
  kind: VoiceModelKind;
  displayName: string;
  langs: string[];
  sizeMb: number;
  installed: boolean;
}
/** The payload of `voice/model`. */
export interface VoiceModelProgress {
  id: string;
  phase: 'downloading' | 'extracting' | 'done' | 'failed';
  percent?: number;
  error?: string;
}

export const voiceApi = {
  getSettings: () => invoke<VoiceSettings>('get_voice_settings'),
  setSettings: (value: VoiceSettings) => invoke<null>('set_voice_settings', { value }),
  listModels: () => invoke<VoiceModelEntry[]>('voice_list_models'),
  download: (id: string) => invoke<null>('voice_download_model', { id }),
  cancel: (id: string) => invoke<null>('voice_cancel_download', { id }),
  deleteModel: (id: string) => invoke<null>('voice_delete_model', { id }),
  speakText: (sourceKey: string, text: string) => invoke<null>('voice_speak_text', { sourceKey, text }),
};
