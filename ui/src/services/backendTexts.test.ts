import { describe, it, expect } from 'vitest';
import { inWindowLanguage } from './backendTexts';

describe('backend texts in the window language', () => {
  it.each([
    ['已被你中断', 'Interrupted by you'],
    ['Pi 尚未支持 AI 生成提交消息', 'Pi cannot write AI commit messages yet'],
    ['opencode 回合超时(长时间无事件),已中止本回合', 'The OpenCode turn timed out (no events for a long time) and was stopped'],
    ['请先为 Pi 选择 TarnWheel「供应商设置」中的供应商和模型', "Choose a provider and model for Pi from TarnWheel's Model Providers first"],
    ['Pi 选择的 TarnWheel 供应商「My (β) API」不存在，请重新选择', 'The provider "My (β) API" chosen for Pi no longer exists; choose another'],
    ['下载失败，HTTP 404 Not Found', 'Download failed, HTTP 404 Not Found'],
    ['语音任务失败: 设备\n忙', 'Voice task failed: 设备\n忙'],
    ['正在执行 pi update --self…', 'Running pi update --self…'],
    ['invalid input: 唤醒词无效：归一化后为空', 'invalid input: The wake word is empty once normalised'],
    ['invalid input: 未列入', 'invalid input: 未列入'],
    ['an English text stays', 'an English text stays'],
    ['未列入的中文文本', '未列入的中文文本'],
  ])('%s', (zh, en) => {
    expect(inWindowLanguage(zh, 'en')).toBe(en);
    expect(inWindowLanguage(zh, 'zh')).toBe(zh);
  });
});
