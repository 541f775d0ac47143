import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import '../../app/i18n';
import { GroupMembersPage } from './GroupMembersPage';
import type { GroupMember } from './model';

let bridge: FakeBridge;
const anna: GroupMember = {
  id: 'member-1',
  name: 'Anna',
  description: 'reviews',
  cliKind: 'claude',
  model: 'opus',
  effort: 'weird',
  providerId: '',
  permissionMode: 'plan',
  avatarEmoji: '🦄',
  createdAt: 'c',
};
const toastTitles = () => useToasts.getState().toasts.map((t) => t.title);

beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.answer('list_model_providers', []);
  useToasts.setState({ toasts: [] });
  useApp.setState({ locale: 'zh', hermesBeta: false, groupMembersEpoch: 0 });
});

describe('group members page', () => {
  it('edits a member: its odd effort and avatar are kept, a family change resets the agent values', async () => {
    bridge.answer('list_group_members', [anna]);
    bridge.answer('update_group_member', (a: Record<string, unknown>) => ({ ...anna, ...a }));
    render(<GroupMembersPage />);
    await act(flush);
    expect(screen.getByTestId('member-row').textContent).toContain('Claude Code · opus');
    fireEvent.click(screen.getByText('编辑'));
    const effort = screen.getByTestId('member-effort') as HTMLSelectElement;
    expect(effort.value).toBe('weird');
    expect([...effort.options].map((o) => o.value).slice(0, 2)).toEqual(['', 'weird']);
    expect(screen.getByRole('radio', { name: '🦄' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByTestId('member-model').textContent).toBe('opus');

    const permission = screen.getByTestId('member-permission') as HTMLSelectElement;
    expect([...permission.options].map((o) => o.textContent)).toContain('跳过所有权限检查 (bypassPermissions)');
    expect([...effort.options].map((o) => o.textContent)).toContain('中 (medium)');
    fireEvent.change(screen.getByTestId('member-cli'), { target: { value: 'codex' } });
    expect([...(screen.getByTestId('member-permission') as HTMLSelectElement).options].map((o) => o.textContent)).toContain('只读 (readOnly)');
    expect(screen.getByTestId('member-model').textContent).toBe('默认（CLI 默认）');
    expect((screen.getByTestId('member-effort') as HTMLSelectElement).value).toBe('');
    expect((screen.getByTestId('member-permission') as HTMLSelectElement).value).toBe('auto');
    fireEvent.click(screen.getByTestId('member-save'));
    await act(flush);
    expect(bridge.called('update_group_member')[0]!.args).toEqual({
      id: 'member-1',
      name: 'Anna',
      description: 'reviews',
      cliKind: 'codex',
      model: '',
      effort: '',
      providerId: '',
      permissionMode: 'auto',
      avatarEmoji: '🦄',
    });
    expect(toastTitles()).toContain('成员「Anna」已保存');
    expect(useApp.getState().groupMembersEpoch).toBe(1);
    expect(bridge.called('list_group_members')).toHaveLength(2);
  });

  it('refuses the reserved name before any call and shows backend refusals without their prefix', async () => {
    bridge.answer('list_group_members', []);
    bridge.answer('create_group_member', () => {
      throw 'invalid input: 成员名称已存在';
    });
    render(<GroupMembersPage />);
    await act(flush);
    expect(screen.getByTestId('member-empty')).toBeTruthy();
    fireEvent.click(screen.getByTestId('member-add'));
    const save = screen.getByTestId('member-save') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByTestId('member-name'), { target: { value: '  所有人 ' } });
    fireEvent.click(save);
    await act(flush);
    expect(bridge.called('create_group_member')).toHaveLength(0);
    expect(toastTitles()).toEqual(['「所有人」是保留名称，请换一个名字。']);

    fireEvent.change(screen.getByTestId('member-name'), { target: { value: 'Anna' } });
    fireEvent.click(save);
    await act(flush);
    expect(toastTitles()).toContain('保存失败：成员名称已存在');
    expect((screen.getByTestId('member-name') as HTMLInputElement).value).toBe('Anna');
    expect(useApp.getState().groupMembersEpoch).toBe(0);
  });

  it('a search that matches nothing shows the empty text', async () => {
    bridge.answer('list_group_members', [anna]);
    render(<GroupMembersPage />);
    await act(flush);
    fireEvent.change(screen.getByTestId('member-search'), { target: { value: 'zzz' } });
    expect(screen.queryByTestId('member-row')).toBeNull();
    expect(screen.getByTestId('member-empty').textContent).toBe('还没有成员，点击「新建成员」创建第一个。');
  });
});
