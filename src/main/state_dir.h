// The folder where workers keep the templates they learnt across restarts.
#pragma once

// Called once by the master while it still has the rights it started with, before it switches to
// its account: creates a missing state folder (mode 0750, owned by the account the processes will
// run as) so that the first start keeps templates too. A folder that cannot be made or is not a
// folder is reported once, here, with what that means, instead of at every save.
void state_dir_prepare();
