/*
 * Keeps the latest noted count for each of two phases and, on request, joins them into one line on
 * standard error.
 */
#include "launcher/thread_report.h"

#include <stdlib.h>
#include <unistd.h>

#include "common/message_text.h"

namespace {

int unpackThreads = 0;
int removalThreads = 0;

}  // namespace

void noteUnpackThreads(int count) {
  unpackThreads = count;
}

void noteRemovalThreads(int count) {
  removalThreads = count;
}

void reportThreadsIfAsked() {
  // Only the variable's presence counts, so even a value of 0 turns the report on.
  if (getenv("ZOLVAR_TEST_THREAD_REPORT") == nullptr) return;
  char line[MESSAGE_SIZE] = "threads: unpack ";
  char number[32];
  formatDecimal(number, sizeof number, unpackThreads);
  appendCut(line, sizeof line, number);
  appendCut(line, sizeof line, ", removal ");
  // The buffer can be reused because the unpack count is already in the line.
  formatDecimal(number, sizeof number, removalThreads);
  appendCut(line, sizeof line, number);
  writeLine(STDERR_FILENO, line);
}
