// The maker's suspend-control library. Between QVPreventSuspend and
// QVAllowSuspend the unit does not suspend. Neither takes arguments; the
// results carry nothing the tool uses.
#pragma once

void QVPreventSuspend();
void QVAllowSuspend();
