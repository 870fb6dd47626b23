// The extension's page in Firefox, where the driver runs the steps of
// linux-conversation.js (named firefox-...) one by one (see session.js).
// The driver puts the shared modules of ../extension beside this file.
import { hangupSteps, steps } from './linux-conversation.js';
import { serve } from './session.js';

serve([...steps('firefox'), ...hangupSteps('firefox')]);
