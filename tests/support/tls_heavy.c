/* Preloaded into a launcher: 300 KiB of thread-local storage that every
 * thread of the process carries in its static TLS block, as a preloaded
 * library of a real system may. */

__thread char tlsHeavyBlock[300 << 10];

char tlsHeavyTouch(int at) {
  tlsHeavyBlock[at] = 1;
  return tlsHeavyBlock[0];
}
