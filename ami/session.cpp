#include "ami/session.h"

// The AMI link arrives with the PBX-link work; until then start-up simply goes on.
void startAMI() {}
