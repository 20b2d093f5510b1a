// The logic classes the skins may name, registered with the logic factory at start-up.
#pragma once

void RegisterLogicCreators();
