/*
 * Holds the single definition of the interface's virtual destructor.
 */
#include "embeddededitinterface.h"

EmbeddedEditInterface::~EmbeddedEditInterface() = default;
