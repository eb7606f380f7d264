// The Reminders and Dictionary pages.
import { Button, Modal, ModalRoundButton } from "../../ui";
import { useEffect, useId, useRef, useState } from "react";
import { PageFrame } from "../../shell/PageFrame";
import { useQuor } from "../QuorProvider";
import { useMetrics } from "../MetricsProvider";
import { DICTIONARY_LIMIT, DICTIONARY_TEXT_MAX, splitPageEntry, type Reminder } from "../quorModel";
import { EmptyState, VoicePhrase, useLater } from "../common";
import { AddReminderDialog, ReminderRow } from "./ReminderParts";
import "../tools.css";

interface Shown {
  r: Reminder;
  leaving: boolean;
}

/** The reminders as shown: ones that left the store elsewhere stay 240 ms, shown leaving. */
function useShownReminders(reminders: Reminder[], deleting: Set<string>) {
  const [shown, setShown] = useState<Shown[]>(() => reminders.map((r) => ({ r, leaving: false })));
  const leavingElsewhere = useRef(new Set<string>());
  const later = useLater();
  useEffect(() => {
    setShown((old) => {
      const next: Shown[] = reminders.map((r) => ({ r, leaving: deleting.has(r.id) }));
      for (const s of old) {
        if (reminders.some((r) => r.id === s.r.id)) continue;
        const id = s.r.id;
        if (leavingElsewhere.current.has(id)) {
          next.push(s);
        } else if (!s.leaving && !deleting.has(id)) {
          // It left the store without being deleted here: shown leaving a little longer.
          leavingElsewhere.current.add(id);
          later(240, () => {
            leavingElsewhere.current.delete(id);
            setShown((cur) => cur.filter((c) => c.r.id !== id));
          });
          next.push({ r: s.r, leaving: true });
        }
      }
      return next;
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reminders, deleting]);
  return [...shown].sort((a, b) => a.r.at - b.r.at);
}

export function RemindersPage() {
  const { reminders, addReminder, removeReminder } = useQuor();
  const { recordInteraction } = useMetrics();
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<Set<string>>(new Set());
  const later = useLater();
  const shown = useShownReminders(reminders, deleting);
  return (
    <PageFrame title="Reminders">
      <div className="tool-page-head">
        <Button variant="primary" className="tool-add-button" onClick={() => setAdding(true)}>
          Add Reminder
        </Button>
      </div>
      {shown.length === 0 && (
        <EmptyState testId="reminders-empty">
          A reminder pops up over any app when it is due. Press Add Reminder, or <VoicePhrase phrase="remind me at 5 pm to call Sam" />.
        </EmptyState>
      )}
      <ul className="tool-list" aria-label="Reminders">
        {shown.map(({ r, leaving }) => (
          <ReminderRow
            key={r.id}
            label={r.label}
            at={r.at}
            leaving={leaving}
            onRemove={() => {
              setDeleting((d) => new Set(d).add(r.id));
              later(230, () => {
                removeReminder(r.id);
                recordInteraction();
                setDeleting((d) => {
                  const n = new Set(d);
                  n.delete(r.id);
                  return n;
                });
              });
            }}
          />
        ))}
      </ul>
      {adding && (
        <AddReminderDialog
          onSave={(text, at) => {
            addReminder(text, at);
            recordInteraction();
          }}
          onClose={() => setAdding(false)}
        />
      )}
    </PageFrame>
  );
}

function LimitedField({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder: string }) {
  return (
    <label className="limited-field">
      <input className="ui-input" placeholder={placeholder} aria-label={placeholder} value={value} onChange={(e) => onChange(e.target.value.slice(0, DICTIONARY_TEXT_MAX))} />
      <span className={`field-count${value.length >= DICTIONARY_TEXT_MAX ? " is-full" : ""}`}>
        {value.length}/{DICTIONARY_TEXT_MAX}
      </span>
    </label>
  );
}

export function AddWordDialog({ onSave, onClose }: { onSave: (word: string, definition: string) => void; onClose: () => void }) {
  const [word, setWord] = useState("");
  const [definition, setDefinition] = useState("");
  const [closing, setClosing] = useState(false);
  const later = useLater();
  const titleId = useId();
  const close = (save: boolean) => {
    if (closing) return;
    setClosing(true);
    later(220, () => {
      if (save) onSave(word, definition);
      onClose();
    });
  };
  return (
    <Modal labelledBy={titleId} closing={closing} fadeMs={220} onBackdrop={() => close(false)} onEscape={() => close(false)} className="add-word-dialog">
      <h2 id={titleId} className="ui-modal-title">
        Add word to dictionary
      </h2>
      <div className="word-fields">
        <LimitedField value={word} onChange={setWord} placeholder="Lingo" />
        <span className="word-arrow" aria-hidden="true">
          →
        </span>
        <LimitedField value={definition} onChange={setDefinition} placeholder="Definition" />
      </div>
      <div className="ui-modal-actions">
        <ModalRoundButton label="Cancel" onClick={() => close(false)}>
          ×
        </ModalRoundButton>
        <ModalRoundButton label="Save entry" primary disabled={!word.trim()} onClick={() => close(true)}>
          ✓
        </ModalRoundButton>
      </div>
    </Modal>
  );
}

export function DictionaryPage() {
  const { dictionaryEntries, addDictionaryEntry, removeDictionaryEntry } = useQuor();
  const { recordInteraction } = useMetrics();
  const [adding, setAdding] = useState(false);
  const [leaving, setLeaving] = useState<Set<string>>(new Set());
  const later = useLater();
  const full = dictionaryEntries.length >= DICTIONARY_LIMIT;
  const listRef = useRef<HTMLUListElement>(null);
  return (
    <PageFrame title="Dictionary">
      <div className="tool-page-head">
        <span className="tool-count">{dictionaryEntries.length} registries</span>
        <Button variant="primary" className="tool-add-button" disabled={full} onClick={() => setAdding(true)}>
          Add Word
        </Button>
      </div>
      {dictionaryEntries.length === 0 && (
        <EmptyState testId="dictionary-empty">
          Names and terms you want spelled your way when you dictate. Press Add Word, or <VoicePhrase phrase="add Talvenor to my dictionary" />.
        </EmptyState>
      )}
      <ul className="tool-list" aria-label="Dictionary" ref={listRef}>
        {dictionaryEntries.map((e) => (
          <li key={e.id} className={`tool-row dictionary-row${leaving.has(e.id) ? " is-leaving" : ""}`} data-testid="dictionary-row">
            <span className="tool-row-text is-two-lines">{e.text}</span>
            <button
              type="button"
              className="tool-row-delete"
              aria-label="Remove registry"
              disabled={leaving.has(e.id)}
              onClick={() => {
                setLeaving((s) => new Set(s).add(e.id));
                later(230, () => {
                  removeDictionaryEntry(e.id);
                  recordInteraction();
                });
              }}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      {adding && (
        <AddWordDialog
          onSave={(w, d) => {
            const entry = splitPageEntry(w, d);
            addDictionaryEntry(entry.word, entry.definition);
            recordInteraction();
          }}
          onClose={() => setAdding(false)}
        />
      )}
    </PageFrame>
  );
}
