#ifndef EVIZAD_THREADBUDGET_H
#define EVIZAD_THREADBUDGET_H

// How many of `wanted` decoding threads fit under the process's limit on
// address space (ulimit -v); all of them when there is none, and at least
// one, the thread that reads.
int threadsThatFit(int wanted);

#endif
