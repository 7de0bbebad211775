// The ping monitor's verdict; undecided at start.
#include "cloud/Cloud/cloud_network_state.h"

NetworkMonitorState networkMonitorState{{0}, {0}};

int GetNetworkMonitorState() { return networkMonitorState.networkState; }
void ResetNetworkMonitorState() { networkMonitorState.networkState = 0; }
