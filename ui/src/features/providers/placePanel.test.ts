import {describe, expect, it} from 'vitest';

import {placePanel} from './ModelPicker';

const win = {
  width: 1280,
  height: 800
};
const button = (left: number, top: number) => ({left, top, bottom: top + 22});

describe('a picker panel stays inside the window', () => {
  it.each([
    {
      name: 'room below: below the button',
      b: button(100, 100),
      want: {left: 100, width: 320, top: 126, maxHeight: 360}
    },
    {
      name: 'at the foot of a pane: above, from the button up',
      b: button(100, 740),
      want: {left: 100, width: 320, bottom: 64, maxHeight: 360}
    },
    {
      name: 'short window, more room below: below, as tall as that room',
      b: button(100, 200),
      h: 500,
      want: {left: 100, width: 320, top: 226, maxHeight: 500 - 222 - 12}
    },
    {
      name: 'more room above: above',
      b: button(100, 600),
      want: {left: 100, width: 320, bottom: 204, maxHeight: 360}
    },
    {
      name: 'near the right edge: moved left',
      b: button(1200, 100),
      want: {left: 1280 - 320 - 8, width: 320, top: 126, maxHeight: 360}
    },
  ] as Array<{name: string; b: ReturnType<typeof button>; h?: number; want: object}>)(
      '$name',
      ({b, h, want}) => expect(placePanel(b, {...win, height: h ?? win.height})).toEqual(want));
  it('a window narrower than the panel narrows it', () => {
    expect(placePanel(button(10, 10), {width: 300, height: 600}))
        .toMatchObject({left: 8, width: 284});
  });
});
