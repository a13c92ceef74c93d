// The AMI session task.
#pragma once

// Starts the long-lived AMI session; its fatal cases end the process.
void startAMI();
