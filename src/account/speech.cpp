#include "account/speech.hpp"
