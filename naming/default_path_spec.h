// The template a launcher uses when its builder gives none.
#pragma once

#define DEFAULT_PATH_SPEC "/var/tmp/brindlewharf-installer-{PID}-{TIME_US}-{RANDOM}"
