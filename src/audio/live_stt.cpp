#include "audio/live_stt.hpp"
