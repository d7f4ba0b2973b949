#include "data/history.hpp"
