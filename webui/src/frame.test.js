import { beforeEach, describe, expect, it } from 'vitest';
import { MAX_SPACING_MS, createFrameQueue } from './frame';

// Frames and tasks the test runs by hand, and a clock that the jobs advance.
describe('frame queue', () => {
  let frames;
  let tasks;
  let clock;
  let q;
  let timers;
  beforeEach(() => {
    frames = [];
    tasks = [];
    clock = 0;
    timers = new Map();
    let id = 0;
    q = createFrameQueue({
      requestFrame: (fn) => frames.push(fn),
      nextTask: (fn) => tasks.push(fn),
      now: () => clock,
      batch: (fn) => fn(),
      budgetMs: 12,
      share: 0.25,
      timers: {
        setTimeout: (fn, ms) => {
          timers.set(++id, { fn, at: clock + ms });
          return id;
        },
        clearTimeout: (t) => timers.delete(t),
      },
    });
  });
  // Moves the clock on, firing the timers that fall due.
  const advance = (ms) => {
    const end = clock + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      clock = Math.max(clock, due[1].at);
      due[1].fn();
    }
    clock = end;
  };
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

  describe('when redraws would take more than their share of the main thread', () => {
    // Four charts whose redraws take 100 ms each, all asking in the first second: the spacing
    // becomes 4 x 100 ms / 0.25 = 1.6 s.
    const charts = ['a', 'b', 'c', 'd'].map((name) => job(name, 100));
    const runAll = () => {
      const ran = [];
      while (frames.length) ran.push(runFrame());
      return ran.join('');
    };
    beforeEach(() => {
      charts.forEach((j) => q.onNextFrame(j));
      expect(runAll()).toBe('abcd');
      advance(1000 - clock);
    });

    it('holds a chart back until the spacing has passed since its last redraw, then draws it', () => {
      q.onNextFrame(charts[0]);
      expect(q.spacing()).toBeCloseTo(1600);
      expect(frames).toHaveLength(0);
      advance(599);
      expect(frames).toHaveLength(0);
      // Asked again while held: still one redraw, when its time comes.
      q.onNextFrame(charts[0]);
      advance(1);
      expect(runAll()).toBe('a');
    });

    it('never holds back an urgent job, and an urgent ask takes a held one ahead', () => {
      q.onNextFrame(charts[0]);
      q.onNextFrame(charts[1], true);
      expect(runAll()).toBe('b');
      q.onNextFrame(charts[0], true);
      expect(runAll()).toBe('a');
      // Drawn: the timer that would have released it finds nothing to do.
      advance(2000);
      expect(frames).toHaveLength(0);
    });

    it('forgets a cancelled chart that was held', () => {
      q.onNextFrame(charts[2]);
      q.cancelFrameJob(charts[2]);
      advance(2000);
      expect(frames).toHaveLength(0);
    });

    it('lets the spacing fall again when the redraws get cheap, and caps it', () => {
      const cheap = job('e', 1);
      for (let i = 0; i < 40; i += 1) {
        q.onNextFrame(cheap, true);
        runAll();
      }
      // The next second only the cheap chart asks.
      advance(1000);
      q.onNextFrame(cheap);
      runAll();
      advance(1000);
      q.onNextFrame(cheap);
      expect(q.spacing()).toBeLessThan(5);
      const many = Array.from({ length: 100 }, (_, i) => job(`m${i}`, 100));
      many.forEach((j) => q.onNextFrame(j));
      runAll();
      advance(1000);
      q.onNextFrame(many[0]);
      expect(q.spacing()).toBe(MAX_SPACING_MS);
    });
  });
});
