// The extension's service worker in Chromium: the steps of conversation.js
// and those of linux-conversation.js (named linux-...), run one by one as the
// driver calls runStep (see session.js).
import { steps as browserSteps } from './conversation.js';
import { steps as linuxSteps } from './linux-conversation.js';
import { serve } from './session.js';

serve([...browserSteps, ...linuxSteps('linux')]);
