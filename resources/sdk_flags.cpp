// Carries the launcher link flags for the SDK description; compiles to nothing.
