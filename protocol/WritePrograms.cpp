// Placeholder until the images are assembled from their source.
#include "protocol/WritePrograms.h"

const unsigned char HighRateWriteProgram[kHighRateWriteProgramSize] = {0};
const unsigned char LowRateWriteProgram[kLowRateWriteProgramSize] = {0};
