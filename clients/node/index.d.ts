/// <reference types="node" />
import { Readable } from 'stream';

/** Samples per second of every capture: 48 000. */
export declare const SAMPLE_RATE: 48000;

export interface StartOptions {
  /**
   * The monotap executable; by default MONOTAP_PATH, else the executable of
   * this platform's package (monotap-linux-x64, ...), else "monotap" on PATH.
   */
  path?: string;
  /** monotap's environment (e.g. PULSE_SERVER); by default this process's. */
  env?: NodeJS.ProcessEnv;
}

/** An Error for how monotap ended: its error line's message, or the status or signal. */
export interface MonotapError extends Error {
  /** monotap's exit status (1 after an error line), or null where a signal ended it. */
  exitCode?: number | null;
  /** The signal that ended monotap, or null. */
  signal?: NodeJS.Signals | null;
}

/**
 * A running capture: mono float32 blocks of whole samples, in order. An
 * object-mode Readable, so also `for await (const block of capture)`. A
 * running capture's error ends the iteration with a MonotapError, after every
 * block before it. Leaving the loop early stops monotap as stop() does.
 */
export declare class Capture extends Readable implements AsyncIterable<Float32Array> {
  /** monotap's process id. */
  readonly pid: number | undefined;
  /**
   * Closes monotap's standard input. Resolves once monotap exited with
   * status 0; rejects with a MonotapError otherwise. Safe to call again.
   */
  stop(): Promise<void>;
  read(size?: number): Float32Array | null;
  [Symbol.asyncIterator](): AsyncIterableIterator<Float32Array>;
  on(event: 'data', listener: (block: Float32Array) => void): this;
  on(event: 'error', listener: (error: MonotapError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * Starts monotap; resolves once it says "ready". Rejects with a MonotapError
 * whose message is monotap's error line (without "error: ") where it fails
 * before, or an Error saying the program was not found or could not start.
 */
export declare function start(options?: StartOptions): Promise<Capture>;
