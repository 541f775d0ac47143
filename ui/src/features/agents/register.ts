// Every family's registration, loaded once when the frame starts (and before every test).
import './claude/family';
import './codex/family';
import './opencode/family';
import './kimi/family';
import './qoder/family';
import './hermes/family';
import './pi/family';
import './dsh/family';
