// The process's open-file limit against the listener's connection cap. Every connection
// holds a descriptor; when descriptors run out before the cap is reached, accept fails
// with EMFILE while the backlog fills and new clients wait instead of being refused.
#pragma once

#include "core/error.h"

// What the descriptor limit leaves for connections.
struct DescriptorFit {
    int maxConnections = 0;
    long long limit = 0;  // the soft limit in force afterwards
    bool lowered = false; // the cap was lowered to fit a hard limit that could not be raised
};

// Raises the soft (and, where permitted, the hard) limit to hold `connections` connections
// and `reserve` descriptors beside them. When the hard limit cannot reach that, a cap the
// operator chose is an error (exit status 2); the default cap is lowered to what fits, as
// long as at least `minConnections` fit.
Result<DescriptorFit> fitDescriptorLimit(int connections, int reserve, bool capGiven, int minConnections);
