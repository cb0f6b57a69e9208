import { beforeEach, describe, expect, it } from 'vitest';
import { createFrameQueue } from './frame';

// Frames and tasks the test runs by hand, and a clock that the jobs advance.
describe('frame queue', () => {
  let frames;
  let tasks;
  let clock;
  let q;
  beforeEach(() => {
    frames = [];
    tasks = [];
    clock = 0;
    q = createFrameQueue({
      requestFrame: (fn) => frames.push(fn),
      nextTask: (fn) => tasks.push(fn),
      now: () => clock,
      batch: (fn) => fn(),
      budgetMs: 12,
    });
  });
  // Runs one frame and the tasks that follow it; returns the jobs run.
  const calls = [];
  const runFrame = () => {
    frames.shift()();
    while (tasks.length) tasks.shift()();
    return calls.splice(0).join('');
  };
  const job = (name, ms = 0) => () => {
    calls.push(name);
    clock += ms;
  };

  it('runs every job once in the next frame, however often it was scheduled', () => {
    const a = job('a');
    const b = job('b');
    q.onNextFrame(a);
    q.onNextFrame(b);
    q.onNextFrame(a);
    expect(frames).toHaveLength(1);
    expect(calls).toEqual([]);
    expect(runFrame()).toBe('ab');
    expect(frames).toHaveLength(0);
  });

  it('leaves out a cancelled job and asks for a new frame after one has run', () => {
    const a = job('a');
    const b = job('b');
    q.onNextFrame(a);
    q.onNextFrame(b);
    q.cancelFrameJob(a);
    expect(runFrame()).toBe('b');
    q.onNextFrame(a);
    expect(frames).toHaveLength(1);
    expect(runFrame()).toBe('a');
  });

  it('leaves the jobs past the budget to the next frames, in order, one task per job', () => {
    [job('a', 11), job('b', 5), job('c', 17), job('d', 1)].forEach((j) => q.onNextFrame(j));
    const ran = [];
    while (frames.length) ran.push(runFrame());
    // A frame always runs at least one job, however long it takes.
    expect(ran).toEqual(['ab', 'c', 'd']);
  });

  it('urgent jobs run ahead of the others', () => {
    q.onNextFrame(job('a', 20));
    q.onNextFrame(job('b', 20));
    q.onNextFrame(job('u', 20), true);
    const ran = [];
    while (frames.length) ran.push(runFrame());
    expect(ran).toEqual(['u', 'a', 'b']);
  });

  it('a job scheduled while a frame runs its jobs joins that frame', () => {
    const late = job('x');
    q.onNextFrame(() => {
      calls.push('a');
      q.onNextFrame(late);
    });
    expect(runFrame()).toBe('ax');
    expect(frames).toHaveLength(0);
  });
});
