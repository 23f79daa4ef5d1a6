#ifndef EVIZAD_THREADBUDGET_H
#define EVIZAD_THREADBUDGET_H

// The cores this process may run on (its affinity mask, as taskset or a
// container sets it), not the machine's; at least one.
int usableCores();

// Decoding threads for a request (0 or less: one per usable core): never
// more than the usable cores, where more would only take turns, and no
// more than fit under the address-space limit.
int decodeThreads(int requested);

// How many of `wanted` decoding threads fit under the process's limit on
// address space (ulimit -v); all of them when there is none, and at least
// one, the thread that reads.
int threadsThatFit(int wanted);

#endif
