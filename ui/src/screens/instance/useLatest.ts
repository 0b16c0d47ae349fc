// Drops answers for inputs that have changed: each `begin()` starts a new request and gives a check
// that stays true only while no later request has started and the component is still there.
import { useCallback, useEffect, useRef } from "react";

export function useLatest(): () => () => boolean {
  const seq = useRef(0);
  useEffect(
    () => () => {
      seq.current++;
    },
    [],
  );
  return useCallback(() => {
    const mine = ++seq.current;
    return () => seq.current === mine;
  }, []);
}
