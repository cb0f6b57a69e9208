import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cancelFrameJob, onNextFrame } from './frame';

describe('onNextFrame', () => {
  let frames;
  beforeEach(() => {
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (fn) => frames.push(fn));
  });
  afterEach(() => vi.unstubAllGlobals());

  const runFrame = () => frames.splice(0).forEach((fn) => fn());

  it('runs every job once in the next frame, however often it was scheduled', () => {
    const calls = [];
    const a = () => calls.push('a');
    const b = () => calls.push('b');
    onNextFrame(a);
    onNextFrame(b);
    onNextFrame(a);
    expect(frames).toHaveLength(1);
    expect(calls).toEqual([]);
    runFrame();
    expect(calls).toEqual(['a', 'b']);
    runFrame();
    expect(calls).toEqual(['a', 'b']);
  });

  it('leaves out a cancelled job and asks for a new frame after one has run', () => {
    const calls = [];
    const a = () => calls.push('a');
    const b = () => calls.push('b');
    onNextFrame(a);
    onNextFrame(b);
    cancelFrameJob(a);
    runFrame();
    onNextFrame(a);
    expect(frames).toHaveLength(1);
    runFrame();
    expect(calls).toEqual(['b', 'a']);
  });
});
