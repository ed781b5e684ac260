/*
 * Provides the single storage behind the shared folder path, empty until assigned.
 */
#include "QZ_Defaults.h"

std::string ExeDir;
