// Values that stay the same in every process of one launcher run, memoised in
// the environment.
#pragma once

enum class RunStableVariable { Pid, Time, TimeUs, Random };

constexpr const char* PARENT_MEMO = "ZOLVAR_ONEFILE_PARENT";
constexpr const char* START_MEMO = "ZOLVAR_ONEFILE_START";
constexpr const char* TIME_US_MEMO = "ZOLVAR_ONEFILE_TIME_US";
constexpr const char* RANDOM_MEMO = "ZOLVAR_ONEFILE_RANDOM";

// The text for one variable: from its memo when set, else drawn (and, for
// everything but Pid, memoised). The returned text lives in a static buffer
// until the next call.
const char* runStableValue(RunStableVariable variable);

// Removes the three drawn memos and publishes this process's id.
void resetRunStableValues();
