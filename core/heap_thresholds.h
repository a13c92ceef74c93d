// Where malloc takes large blocks from and when it hands memory back.
//
// glibc raises its mmap threshold to the largest block freed so far (up to 32 MB) and
// its trim threshold to twice that, and the top of a thread's arena goes back to the
// system only above the trim threshold; malloc_trim never shrinks it. So one large
// transient buffer (the registration save's full pass over 10,000 rows, a big result
// set) leaves its worker's arena holding some 14 MB of resident free memory for good,
// and a little more with each worker that runs such a pass: resident memory steps up
// while the live heap stays flat.
#pragma once

// Keeps both thresholds at the values glibc starts with (128 KiB): large blocks always
// get mappings of their own that are returned when freed, and the top of every arena
// is trimmed above 128 KiB. Called once at start-up, before other threads run.
void fixHeapThresholds();
