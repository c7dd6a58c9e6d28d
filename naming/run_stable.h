// Values that stay the same in every process of one launcher run, memoised in
// the environment.
#pragma once

#include <stdint.h>

enum class RunStableVariable { Pid, Time, TimeUs, Random };

constexpr const char* PARENT_MEMO = "ZOLVAR_ONEFILE_PARENT";
constexpr const char* START_MEMO = "ZOLVAR_ONEFILE_START";
constexpr const char* TIME_US_MEMO = "ZOLVAR_ONEFILE_TIME_US";
constexpr const char* RANDOM_MEMO = "ZOLVAR_ONEFILE_RANDOM";

constexpr int RANDOM_TOKEN_LENGTH = 11;

// The text for one variable: from its memo when set, else drawn (and, for
// everything but Pid, memoised). The returned text lives in a static buffer
// until the next call. Aborts on an invalid ZOLVAR_ONEFILE_PARENT.
const char* runStableValue(RunStableVariable variable);

// Removes the three drawn memos and publishes this process's id.
void resetRunStableValues();

// Fills token (12 bytes) with 11 base64url characters from 8 fresh bytes.
void drawRandomToken(char* token);

// Unpadded base64url of 8 bytes: 11 characters and a NUL.
void encodeRandomToken(const unsigned char bytes[8], char* token);

// Eight fallback bytes from xorshift32 (13, 17, 5); a seed of 0 counts as 1.
void fallbackRandomBytes(uint32_t seed, unsigned char bytes[8]);

// Sets name to value in decimal, replacing it; the outcome is not checked.
void setEnvNumber(const char* name, int64_t value);
