// SPDX-License-Identifier: BSD-3-Clause
// Fault injection through the platform call table.
#ifndef KOLV_TESTS_FAULTS_H
#define KOLV_TESTS_FAULTS_H

// Library allocations (AllocZeroed) are counted from now; the nth one
// (1 = the next) fails, and with persist every one after it too.
void FailAllocationAt(int n, bool persist = false);
// Counts allocations without failing any.
void CountAllocations();
// Allocations made since the last FailAllocationAt/CountAllocations.
int AllocationCount();
// Live library allocations (made and not freed) since counting began.
int LiveAllocations();
// Restores the real allocator.
void StopAllocationFaults();

#endif  // KOLV_TESTS_FAULTS_H
