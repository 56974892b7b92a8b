// This library grows with its subsystem.
