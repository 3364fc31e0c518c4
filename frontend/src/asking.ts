// A question that the page prepares with a look (does the folder hold
// evidence? do both sides name one folder?) can come long after the user
// asked for it: a share that stops answering holds the look for a minute.
// By then the user may be on another tab, or have asked that view for
// something else; a question that rose then would speak out of its context
// and name a folder the user no longer looks at. So it is asked only while
// the control it was asked from is shown (its view is the one shown, and the
// note that held it still stands) and nothing newer was asked of its view
// (a change to its form is newer); else it is dropped.

/** The newest request of each view, by the view's own key (its panel). */
const newest = new WeakMap<object, number>();
let requests = 0;

/** Whether an element is on the page as shown: in the document, and in no
 *  hidden view. */
function shown(el: Element): boolean {
  return el.isConnected && el.closest('[hidden]') === null;
}

/** A request of the view `view` made from `control`; answers whether a
 *  question that it prepares may still be asked. */
export function request(view: object, control: Element): () => boolean {
  const mine = ++requests;
  newest.set(view, mine);
  return () => newest.get(view) === mine && shown(control);
}

/** What was asked of the view before no longer holds (its form names
 *  another path): the questions prepared for it are dropped. */
export function dropRequests(view: object): void {
  newest.set(view, ++requests);
}

/** Every change to a view's form (typing, a choice ticked, a path picked)
 *  asks something newer of the view: the questions prepared for what the
 *  form showed before are dropped. */
export function dropOnEdit(view: object, form: Element): void {
  const drop = () => dropRequests(view);
  form.addEventListener('input', drop);
  form.addEventListener('change', drop);
}
