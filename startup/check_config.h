// tandrel --check-config: reads the settings and files the way start-up would and says
// what is wrong and what to do, without changing anything (no database is created, no
// file written, no connection to the PBX or the cloud made).
#pragma once

// Writes one line per check to standard output ("ok: ..." or "problem: ... - what to
// do") and gives the exit status: 0 when nothing is wrong, 1 otherwise.
int checkConfig();
