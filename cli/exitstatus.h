#ifndef EVIZAD_EXITSTATUS_H
#define EVIZAD_EXITSTATUS_H

// evizad's exit statuses; a run ended by a signal exits with 128 + its number.
enum ExitStatus { ExitSuccess = 0, ExitFailed = 1, ExitUsage = 2 };

#endif
